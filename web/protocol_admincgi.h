// protocol_admincgi: one "/admin.cgi" request, from the front door's hand-over to the closing of
// the connection. It authenticates the request, picks the command from the "mode" parameter and
// answers with a page, an XML document or a redirect, or, for a title update, with nothing.
// Owned and stepped by one network thread; owns its socket from construction (the destructor
// closes it) and keeps its own copy of the parsed request and what its credential matched.
//
// Each command is one member function. The ones of the configuration reload, the XML
// statistics, the list edits, the kicks and the log view live in files of their own
// (protocol_admincgiReload.cpp, protocol_admincgiXml.cpp, protocol_admincgiLists.cpp,
// protocol_admincgiKicks.cpp, protocol_admincgiLogView.cpp) and answer through sendText.
#pragma once

#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"
#include "service/runnable.h"
#include "service/sendState.h"
#include "web/adminDispatch.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

class protocol_admincgi : public runnable {
public:
    protocol_admincgi(int socket, const uniString::utf8& peerHost, const uniString::utf8& peerAddr,
                      int peerPort, const HTTPRequestInfo& request);
    ~protocol_admincgi() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // Queues a complete HTTP answer; the send state sends it and then closes.
    void sendText(const uniString::utf8& text, timeSliceResult& result);
    // The complete "302 Found" answer for a location of our own making.
    static uniString::utf8 redirect(const uniString::utf8& location);
    // The answer of a command that this server does not offer yet.
    static uniString::utf8 notAvailable();
    // The "401 Unauthorized" answer.
    static uniString::utf8 unauthorized();
    // The answer to a list edit without its parameters.
    static uniString::utf8 invalidResource();

private:
    typedef timeSliceResult (protocol_admincgi::*state_t)();

    // --- states ---
    timeSliceResult state_Initial();
    timeSliceResult state_UpdateTitle();
    timeSliceResult state_Send();
    timeSliceResult state_Close();
    // The log view's chain.
    timeSliceResult state_SendLogHead();
    timeSliceResult state_SendLogFile();
    timeSliceResult state_SendLogFoot();

    // --- commands (each answers through sendText) ---
    void mode_summary(timeSliceResult& result);
    void mode_streamAdmin(int streamId, timeSliceResult& result);
    void mode_resetxml(int streamId, timeSliceResult& result);
    void mode_reload(timeSliceResult& result);
    void mode_viewxml(int streamId, int page, int ipOnly, timeSliceResult& result);
    void mode_viewban(int streamId, timeSliceResult& result);
    void mode_bandst(int streamId, const uniString::utf8& ip, int mask, timeSliceResult& result);
    void mode_unbandst(int streamId, const uniString::utf8& ip, int mask, timeSliceResult& result);
    void mode_viewrip(int streamId, timeSliceResult& result);
    void mode_ripdst(int streamId, const uniString::utf8& ip, timeSliceResult& result);
    void mode_unripdst(int streamId, const uniString::utf8& ip, timeSliceResult& result);
    void mode_kicksrc(int streamId, timeSliceResult& result);
    void mode_kickdst(int streamId, uintptr_t listenerKey, timeSliceResult& result);
    void mode_viewlog(int streamId, bool tail, timeSliceResult& result);

    // Sends outText through state_Send, which then hands over to next.
    void sendOutText(state_t next, timeSliceResult& result);
    // Runs the command the dispatch chose for an authenticated request.
    void dispatch(adminDispatch::action_t action, int stream, timeSliceResult& result);

    int socket;
    uniString::utf8 peerHost;
    uniString::utf8 peerAddr;
    int peerPort;
    uniString::utf8 logPrefix;
    HTTPRequestInfo request;
    // Set when the request is authenticated: whether its credential is the server-wide one,
    // which the log view and the authhashes of the XML statistics require.
    bool serverWideCredential = false;
    long lastActivity = 0;
    state_t state;
    sendState<state_t> out;
    uniString::utf8 outText;
    int streamID = 1;
    FILE* logFile = nullptr;
    bool tailLog = false;
    uniString::utf8 logHead;
    uniString::utf8 logFoot;
    std::vector<unsigned char> logBuffer;
};
