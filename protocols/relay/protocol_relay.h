// protocol_relay: the relay connector. For one stream configuration with a relay URL it reaches
// the upstream server, sends one GET request, reads the answer's head, follows redirects and
// hands the open socket to the feeder the answer calls for (protocol_relay_quil for a Quillon
// answer, protocol_relay_larkspan for anything else), which it schedules before it ends. Any
// failure closes the socket, forgets redirects and starts over from the configured URL
// relayreconnecttime seconds later, for as long as the connector lives. A connector that
// follows a feed that worked retries sooner at first: 1, 2, 4 ... seconds, up to
// relayreconnecttime, so that an upstream restarting within seconds is back before the
// listeners of the relayed stream time out.
//
// Made by the start-up for each relayed stream and by a feeder whose connection ended in an
// error; runs on one network thread, which deletes it once it has handed over (or at shutdown).
// It owns its socket until the hand-over and never touches a stream.
#pragma once

#include "config/config.h"
#include "foundation/hostLookup.h"
#include "foundation/uniString.h"
#include "service/runner/headReader.h"
#include "service/runner/runnable.h"
#include "service/runner/sendState.h"

#include <map>
#include <string>

class protocol_relay : public runnable {
public:
    // How the connector waits between attempts.
    enum class retry_t {
        configured,   // first at once, then relayreconnecttime after each failure
        waitFirst,    // the first attempt waits too (a feeder that failed soon after its start)
        afterWorking, // first at once, then 1, 2, 4 ... seconds up to relayreconnecttime (a
                      // feeder that had worked lost its upstream)
    };
    // The first wait of the short schedule.
    static constexpr long firstShortWait = 1;

    explicit protocol_relay(const config::streamConfig& stream,
                            retry_t retry = retry_t::configured);
    ~protocol_relay() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

private:
    typedef timeSliceResult (protocol_relay::*state_t)();

    timeSliceResult state_Initial();
    timeSliceResult state_ResolveServer();
    timeSliceResult state_ResolveWait();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_SendGreeting();
    timeSliceResult state_Send();
    timeSliceResult state_WaitForResponse();
    timeSliceResult state_GetLine();
    timeSliceResult state_GotHeaderLine();
    timeSliceResult state_DetermineProtocol();

    timeSliceResult followRedirect();
    timeSliceResult handOver();
    // The failure road: log, close, back to the configured URL, wait before the next attempt.
    timeSliceResult failed(const std::exception& e);
    // The wait after the latest failure, in seconds.
    long retryWait() const;
    // The stream's source time limit.
    long sourceTimeLimit() const;
    void debugState(const char* stateName) const;
    [[noreturn]] void fail(const uniString::utf8& text) const;

    config::streamConfig m_working; // a redirect replaces its relay URL
    config::streamConfig m_base;    // as configured; handed to the feeder
    int m_socket = -1;
    uniString::utf8 m_serverName;
    std::string m_serverAddress;
    int m_port = 0;
    uniString::utf8 m_path;
    uniString::utf8 m_logPrefix;
    std::map<uniString::utf8, uniString::utf8> m_headers;
    uniString::utf8 m_statusLine;
    unsigned long m_headerLines = 0; // header lines after the status line
    sendState<state_t> m_out;
    headReader m_head;
    uniString::utf8 m_lineBuffer;
    long m_lastActivityTime = 0;
    int m_redirectCount = 0;
    bool m_retryPending = false;
    long m_failureTime = 0;
    long m_shortWait = 0; // the short schedule's next wait; 0: the configured wait throughout
    hostLookup m_lookup;
    state_t m_state;
    state_t m_nextState;
};
