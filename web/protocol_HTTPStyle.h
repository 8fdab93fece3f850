// protocol_HTTPStyle: the HTTP front door, the first protocol object of every HTTP connection.
// The sniffer creates it with the request line it read; it reads the header lines within their
// limits, parses the request, applies the access rules and then answers a built-in path, or
// moves the socket into a listener or administration object, or closes.
//
// Runs on one network thread from hand-over until it reports done or throws; that thread
// deletes it. It owns the socket until it hands it on (socket then becomes -1).
#pragma once

#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"
#include "service/runner/headReader.h"
#include "service/runner/runnable.h"
#include "service/runner/sendState.h"
#include "service/runner/serviceClock.h"

#include <string>

class protocol_HTTPStyle : public runnable {
public:
    typedef ::HTTPRequestInfo HTTPRequestInfo;

    // connectedAt: when the connection was accepted; the whole request head must arrive within
    // the read time limit counted from then.
    protocol_HTTPStyle(int socket, const uniString::utf8& peerHost, const uniString::utf8& peerAddr,
                       int peerPort, const std::string& requestLine, int protocolMask,
                       time_t connectedAt = serviceNow());
    ~protocol_HTTPStyle() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // Queues the complete response and closes once it is sent; marks the socket in result.
    void sendMessageAndClose(const uniString::utf8& message, timeSliceResult& result);
    // Fills the request line's parts of request; throws on a malformed line.
    void parseRequestLine();
    // Throws the rejection of a header line naming a field that may come only once and plainly
    // ("authorization", "origin", "sec-fetch-site") when it has white space before its colon or
    // came before.
    void refuseAmbiguousField(const uniString::utf8& line, const uniString::utf8& lowerName) const;

    const HTTPRequestInfo& requestForTesting() const { return request; }

private:
    typedef timeSliceResult (protocol_HTTPStyle::*state_t)();

    timeSliceResult state_Initial();
    timeSliceResult state_GetLine();
    timeSliceResult state_GotHeaderLine();
    timeSliceResult state_DetermineAction();
    timeSliceResult state_Send();
    timeSliceResult state_Close();

    // Parts of state_DetermineAction (protocol_HTTPStyleDispatch.cpp).
    void logHeaderFields(uniString::utf8& hostHeader) const;
    bool refusedByAccessRules(int streamNumber, timeSliceResult& result);
    // The stream a stream request's path resolves to; 0 when the path is a built-in page.
    unsigned long streamOfPath() const;
    bool answerBuiltinPath(int sid, int streamNumber, const uniString::utf8& streamPath,
                           const uniString::utf8& hostHeader, timeSliceResult& result);
    timeSliceResult handOverStreamRequest();
    // Moves the socket into the object and schedules it; the object is deleted when no
    // network thread takes it.
    void handOverSocketTo(runnable* object);
    void sendForbidden(timeSliceResult& result);
    bool readSid(int& sid) const;

    timeSliceResult waitToRead(long seconds) const;

    int socket;
    uniString::utf8 peerHost;
    uniString::utf8 peerAddr;
    int peerPort;
    uniString::utf8 logPrefix;
    std::string requestLine;
    int protocolMask;
    HTTPRequestInfo request;
    sendState<state_t> out;
    uniString::utf8 lineBuffer;
    headReader head;
    unsigned long headerLines = 0; // every line counts, a repeated name too
    long lastActivity;
    state_t state;
    state_t nextState; // the state after a header line
};
