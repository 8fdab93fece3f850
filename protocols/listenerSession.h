// listenerSession: the shell every listener protocol shares, between the connection it is
// handed and the stream it plays. It holds the peer and the log prefix, attaches to the stream
// and has the statistics admit the listener (the stream's and the server's limits, a reserved
// address pushing an ordinary listener out), chooses the refusal (no stream or no source; no
// room, with or without a backup server to send the player to), runs the guard every time slice
// begins with (kick, listening time, dead stream), keeps the send limit (the stream's own
// silence limit, for replies and audio alike) and the W3C span, and ends with the closing line,
// the statistics, the stream's release and the last W3C line. Its lines in the log and the W3C
// log go through the listener line limiter: an address connecting more than a few times a
// second gets them summarised.
//
// A listener class derives from it through listenerStates (which adds the states typed for the
// listener's class), keeps its own member-function-pointer states and calls the steps here; a
// listenerKind_t says what its protocol says differently (its word in the log lines, its refusal
// texts), and it supplies the title of its W3C spans and how it leaves its ring's wake-up list.
// It calls endSession in its own destructor, while it is whole: the statistics may kick it from
// another thread until they have let it go.
//
// Runs on the listener's network thread from hand-over until that thread deletes the listener.
// It owns the socket and, once attached, one reference to the stream; it takes the registry,
// statistics and list locks only inside their own functions.
#pragma once

#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"
#include "protocols/listenerLimits.h"
#include "protocols/requestAccessLists.h"
#include "service/lists/listenerLogLimiter.h"
#include "service/runner/runnable.h"
#include "service/runner/sendState.h"
#include "service/runner/serviceClock.h"
#include "service/runner/silenceTimer.h"
#include "service/stream/clientProtocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>

class streamData;
struct iovec;

// What a listener protocol says differently from the others; one constant per protocol.
struct listenerKind_t {
    // The class's name: the runnable's name and the constructor's and destructor's debug lines.
    const char* className;
    // Its word in the log lines, before " client connection ...": " Larkspan 1".
    const char* word;
    // What stands between "seconds)" and "[Bytes: " in its closing line.
    const char* closingGap;
    // The reply to a listener whose stream does not exist or has no source; empty: none.
    const char* notAvailable;
    // The reply to a listener the statistics refused, when the stream has no backup server.
    const char* full;
    // The reply that sends a refused listener to the stream's backup server; null when the
    // protocol has none (the full reply goes out instead).
    uniString::utf8 (*redirect)(const uniString::utf8& backupServer);
    // Whether the protocol's debug lines are on.
    bool (*debugOn)();
};

class listenerSession : public runnable, public clientProtocol {
public:
    ~listenerSession() override;

    uniString::utf8 name() const override;

protected:
    listenerSession(int socket, const uniString::utf8& host, const uniString::utf8& address,
                    int port, const uniString::utf8& userAgent, const listenerKind_t& kind);

    // The title of the W3C span that ends now.
    virtual uniString::utf8 w3cTitle() const = 0;
    // Takes the listener out of its ring's wake-up list in stream.
    virtual void leaveWakeUpList(streamData& stream) = 0;
    // Gives up the listener's reader slot in its ring, before the stream is let go.
    virtual void leaveRing() {}

    // The first step of every time slice. True when the listener ends now: over its listening
    // time, kicked (both logged, the time limit first) or its stream dead.
    bool endsThisSlice();

    // Attaches to stream id: the stream, then its admission, with the address reserved when
    // any of lists holds it. Logs the outcome (with logclients); false when refused, with the
    // reply to send before closing in refusal (empty when the protocol has none).
    bool attach(uint32_t id, const requestAccessLists_t& lists);
    // The same for an HTTP stream request: the stream its path names, the lists it names.
    bool attachFor(const HTTPRequestInfo& request);
    // Admission on stream id without holding the stream, for a listener that plays something
    // else instead (the RTMP media file): counted, limited, kicked and logged like the others,
    // whether or not the stream is on the air.
    bool admitWithoutStream(uint32_t id, const requestAccessLists_t& lists);

    // The stream's public flag as this listener is told it: never public to another server
    // relaying a stream that does not allow public relays.
    bool publicToThisListener() const;

    // The send limit: the seconds without a byte sent before the listener is dropped, its
    // stream's own silence limit (read at most once a second). It is measured on the steady
    // service clock at sub-second precision: a limit of 1 is one second without progress,
    // whatever second boundaries lie between two sends.
    long sendLimit() const { return limits.sendLimit(); }
    // Throws " Timeout waiting to send data" once the limit has passed without send progress.
    void throwIfSendTimedOut(serviceSteadyTime now = serviceSteadyNow()) const;
    // What is left of the limit since the last send progress.
    std::chrono::microseconds sendTimeLeft(serviceSteadyTime now = serviceSteadyNow()) const;
    // After a send that took bytes, a wait of the whole limit; after one that took none, of
    // what is left of it since the last send that did.
    timeSliceResult waitAfterSend(bool tookBytes) const;
    // Sends what out holds, under the send limit, then enters the state queued with it.
    template <typename State> timeSliceResult sendQueued(sendState<State>& out, State& state) {
        return out.sendWith(
            [this](const unsigned char* data, unsigned long n) { return sendSome(data, n); },
            [this] { return waitUntilWritable(socket, sendTimeLeft()); }, state);
    }
    // One send() of the bytes: how many the socket took, 0 when it would block; a hang-up or a
    // failure throws (listenerSendTookBytes).
    unsigned long sendNow(const void* data, unsigned long n) const;
    // The same for the bytes of several pieces, in order, in one sendmsg().
    unsigned long sendGatherNow(const struct iovec* pieces, size_t count) const;
    // Until the socket is writable, at most the whole limit.
    timeSliceResult waitToWrite() const;
    timeSliceResult runAgain() const;
    timeSliceResult finished() const;
    // A wait that the player's hang-up ends too: its network thread watches the socket for the
    // peer's close (not for its data), so a listener that waits for its ring, the gather or a
    // file's pace is not counted for long after its player left.
    timeSliceResult watchingForHangUp(timeSliceResult wait) const {
        wait.closeWatch = socket;
        return wait;
    }
    // Throws listenerHangUp when the player closed or reset the socket during such a wait:
    // " Remote socket closed while waiting for data", or " Socket error while waiting for
    // data. " and the error.
    void throwIfHungUpWhileWaiting() const;
    // The player hung up: the end, its text kept for the closing lines.
    timeSliceResult hungUp(const std::exception& hangUp);

    // n bytes of the stream (or of its intro or backup file) went out.
    void countSent(uint32_t n);
    // Writes the W3C line of the span that ends (with w3cenable) and starts the next; the
    // stream's span lines a second are bounded, and a span whose line is left out goes on.
    void logW3C();
    // The same for the last span, when the listener leaves: not bounded by the stream.
    void logLastW3C();
    void writeW3CLine();
    void resetW3CSpan();

    // The end, called in the listener's destructor: its debug line, the closing line (with
    // logclients, once it tried to attach; after the player's hang-up, if any), the statistics, the
    // wake-up list, the stream's reference and the last W3C line. A failure is logged; the socket
    // is closed by the destructor.
    void endSession();

    void debugLine(const uniString::utf8& text) const;

    int socket;
    uniString::utf8 clientHost;
    uniString::utf8 clientAddress;
    int clientPort;
    uniString::utf8 userAgent; // as the player sent it
    uniString::utf8 logPrefix;
    silenceTimer sendSilence; // since the last send progress; the send limit counts from it
    time_t connectTime;
    uint32_t streamID = 1; // until attached: stream 1, whose limits apply meanwhile
    streamData* stream = nullptr;
    uniString::utf8 refusal; // the reply of a refused listener
    time_t w3cSpanStart;
    uint64_t w3cSpanBytes = 0;
    uint64_t totalBytes = 0;

private:
    // The stream is known: its limits and the log prefix naming it.
    void resolve(uint32_t id);
    bool admit(const requestAccessLists_t& lists);
    void refuseAsFull();
    // Whether a line of this listener is written now: always, unless it is one of its address's
    // connections beyond the limiter's few a second and still young; then it is counted.
    bool writesLine(listenerLogLimiter::line_t line) const;
    // One send of queued bytes under the send limit: the bytes the socket took, 0 when none.
    unsigned long sendSome(const unsigned char* data, unsigned long n);

    const listenerKind_t& kind;
    listenerLimits limits; // of its stream
    bool addedToStats = false;
    bool attachTried = false;        // the closing line is a listener's, not a connection's
    bool playsWithoutStream = false; // admitted by admitWithoutStream
    bool ended = false;
    // no: its lines are written; else why they are left out while it is young.
    listenerLogLimiter::quiet_t quiet;
    uniString::utf8 hangUpText; // how the player hung up; empty: it did not
};
