// sourceSession: the shell every feeder shares, between the connection it is handed and the
// stream it feeds: the v1 source, the Quillon 2 source and the two relay feeders. It holds the
// socket, the peer's log prefix and the stream reference (created or taken over with the feeder's
// wake-up, so that a kill of the stream ends an idle feeder at once; given back once, in the
// destructor or the failure hook), runs the guard every time slice begins with (a dead stream
// ends the feeder), keeps the one progress clock that reads and sends renew (on the steady
// service clock) and the silence limit its kind's row names, and has the receive and send steps
// every feeder's states take. It asks the source-login guard before a local source's password is
// judged, and tells it the outcome.
//
// A feeder class derives from it through sourceStates (which adds the time slice typed for the
// feeder's class); a sourceKind_t says what its kind does differently (its name, whose silence
// limit applies, the line it gives its stream back with).
//
// Runs on the feeder's network thread from hand-over until that thread deletes the feeder. It
// owns the socket and, once the stream exists, the source's reference to it; it takes the
// registry's lock only inside the registry's own functions.
#pragma once

#include "foundation/uniString.h"
#include "service/runner/connectionIO.h"
#include "service/runner/runnable.h"
#include "service/runner/sendState.h"
#include "service/runner/serviceClock.h"
#include "service/runner/silenceTimer.h"
#include "service/stream/streamData.h"

#include <chrono>
#include <cstdint>

// What a feeder kind does differently from the others; one constant per kind.
struct sourceKind_t {
    // The class's name: the runnable's name.
    const char* className;
    // Whose silence limit the reads keep: false for stream 1's source time limit (both local
    // sources, whatever stream they feed), true for the fed stream's own (the relays).
    bool limitOfFedStream;
    // The line logged after the prefix when the feeder gives its stream back; null: none.
    const char* givenBackLine;
};

class sourceSession : public runnable {
public:
    // Gives the stream back (once) and closes the socket.
    ~sourceSession() override;

    uniString::utf8 name() const override;

protected:
    // start: where the progress clock starts (the Quillon source gives its accept; the others
    // start at their construction).
    sourceSession(int socket, const uniString::utf8& logPrefix, const sourceKind_t& kind,
                  uint32_t streamID, serviceSteadyTime start = serviceSteadyNow());

    // The failure hook: a state threw, the feeder's connection ends (the relays give the stream
    // back and schedule their connector here). The exception goes on to the network thread.
    virtual void failed() {}

    // Creates (or takes over) the stream streamID with the feeder as its source, the feeder's
    // wake-up in the description; false when a source already holds it.
    template <typename Description>
    bool takeStream(const Description& description, streamDataTypes::sourceDescription_t source) {
        source.feeder = &wakeUpHandle();
        stream = streamData::createNewStream(streamID, description, source);
        streamCreated = stream != nullptr;
        return streamCreated;
    }
    // Gives the stream back, once: its line (the kind's), then the registry's source loss. The
    // socket closes with it, so that the upstream knows at once.
    void giveBack();

    // The silence limit in seconds: the kind's row.
    long silenceLimit() const;
    // Bytes moved either way: the silence limit counts from now (not while the clock is held).
    void renewProgress() {
        if (!progressHeld) {
            progress.renew();
        }
    }
    // While held, the clock keeps counting from its start, whatever moves: a Quillon source's
    // login must be complete within the limit counted from the accept, however slowly it comes.
    void holdProgress(bool hold) { progressHeld = hold; }
    // Throws prefix + text once the limit has passed since the last progress, seen at now.
    void throwIfSilent(long limit, serviceSteadyTime now, const char* text) const;
    // Until the socket is readable, at most what is left of the limit since the last progress.
    timeSliceResult waitToRead(long limit, serviceSteadyTime now) const;

    // One receive of at most n bytes: how many came (progress renewed), 0 when none wait now;
    // an interrupted receive is made again, the peer's close and errors throw (judgeReceive,
    // awaiting what names). receive(data, n) makes the call.
    // With closed given, the peer's close is no failure: it sets *closed and gives 0.
    template <typename Receive>
    unsigned long receiveSome(Receive receive, unsigned char* data, unsigned long n,
                              const char* awaited, bool* closed = nullptr) {
        for (;;) {
            const ssize_t r = receive(data, n);
            if (r == 0 && closed != nullptr) {
                *closed = true;
                return 0;
            }
            const afterReceive next = judgeReceive(r, logPrefix, awaited);
            if (next == afterReceive::use) {
                renewProgress();
                return static_cast<unsigned long>(r);
            }
            if (next == afterReceive::wait) {
                return 0;
            }
        }
    }
    // The same from the feeder's socket.
    unsigned long receiveSome(unsigned char* data, unsigned long n, const char* awaited,
                              bool* closed = nullptr);

    // Sends what out holds under the server-wide autodumpsourcetime, counted on the progress
    // clock, then enters the state queued with it.
    template <typename State> timeSliceResult sendQueued(sendState<State>& out, State& state) {
        return out.sendWith(
            [this](const unsigned char* data, unsigned long n) { return sendSome(data, n); },
            [this] { return waitToWrite(); }, state);
    }
    // Until the socket is writable, at most what is left of the send limit.
    timeSliceResult waitToWrite() const;

    timeSliceResult runAgain() const;
    timeSliceResult finished() const;

    // The source-login guard (processSourceLoginGuard): an address that keeps guessing a source
    // password waits before its next password is judged.
    enum class loginTurn { now, wait, refused };
    // What the attempt of the peer at address must do first: be judged now, wait (loginWaitLeft
    // says how long), or be refused unjudged (too many attempts of the address wait already).
    loginTurn askLoginGuard(const uniString::utf8& address);
    // Seconds the waiting attempt has left; once 0 its wait is over (and the guard told so).
    long loginWaitLeft();
    // The judged password: a failure counts against the address, a success forgets its failures.
    void loginFailed();
    void loginSucceeded();

    int socket;
    uniString::utf8 logPrefix;
    uint32_t streamID; // the stream the feeder feeds (0 until a Quillon login names it)
    streamData* stream = nullptr;
    bool streamCreated = false; // the feeder created or took over its stream
    silenceTimer progress;      // since bytes last moved either way

private:
    unsigned long sendSome(const unsigned char* data, unsigned long n);

    bool progressHeld = false;

    uniString::utf8 loginAddress;
    bool loginWaiting = false; // the guard counts this attempt among the address's waiting ones
    time_t loginWaitEnds = 0;  // on the service clock

    const sourceKind_t& kind;
};
