// sendState: the step "send the queued bytes, then go on to the next state" that every protocol
// class shares. It holds the bytes still to send, how far they got and the state that follows;
// its time-out rule is sendDataBuffer's (the server-wide autodumpsourcetime of silence, counted
// from the owner's last-progress time, which the owner's reads renew as well), or the owner's
// own, when the owner gives its own send step.
// Lives inside one protocol object and runs on that object's network thread; touches only the
// socket it is given.
//
// The owner keeps its member-function-pointer states; its send state only forwards here:
//     out.queue(reply, &protocol_x::state_Close); state = &protocol_x::state_Send;
//     timeSliceResult protocol_x::state_Send() { return out.send(sock, lastTime, prefix, state); }
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/runner/connectionIO.h"
#include "service/runner/runnable.h"
#include "service/runner/serviceClock.h"

#include <cassert>

template <typename State> class sendState {
public:
    // Queues a copy of text; next is the state that follows once all of it is sent.
    void queue(const uniString::utf8& text, State next) {
        copy = text;
        queue(copy.data(), copy.size(), next);
    }

    // Queues bytes that the owner keeps alive and unchanged until they are sent (canned texts,
    // buffers of its own); nothing is copied.
    void queue(const unsigned char* data, unsigned long length, State next) {
        pending = data;
        remaining = length;
        afterwards = next;
    }

    // Sends what the socket takes. Once everything is out, state becomes the queued follow-up
    // and the result asks to run again; else the result waits until the socket is writable, at
    // most the seconds left. The failures of sendDataBuffer (with prefix) pass through.
    runnable::timeSliceResult send(int socket, long& lastTime, const uniString::utf8& prefix,
                                   State& state) {
        assert(afterwards && "sendState: send without queued bytes");
        return afterSend(socket, sendDataBuffer(socket, pending, remaining, lastTime, prefix),
                         state);
    }

    // The same with the owner's own send step (a listener's, under its stream's silence limit):
    // step(data, length) sends what the socket takes now and returns how many bytes that was, 0
    // when it would block, or throws; wait() is the result while the socket takes none.
    template <typename Step, typename Wait>
    runnable::timeSliceResult sendWith(Step step, Wait wait, State& state) {
        assert(afterwards && "sendState: send without queued bytes");
        while (remaining != 0) {
            const unsigned long n = step(pending, remaining);
            if (n == 0) {
                return wait();
            }
            pending += n;
            remaining -= n;
        }
        return finish(state);
    }

private:
    runnable::timeSliceResult afterSend(int socket, long left, State& state) {
        if (left != 0) {
            return waitUntilWritable(socket, left);
        }
        return finish(state);
    }

    runnable::timeSliceResult finish(State& state) {
        state = afterwards;
        runnable::timeSliceResult result;
        result.runAgain = true;
        return result;
    }

    uniString::utf8 copy;
    const unsigned char* pending = nullptr;
    unsigned long remaining = 0;
    State afterwards = nullptr;
};
