// listenerStates: the part of the listener shell that is typed for the listener class, so that
// the shell's states and the listener's own share one member-function-pointer state: the time
// slice (the shell's guard, then the current state), the send state every reply and queued block
// goes through, and the close state. A listener class derives from
// listenerStates<itself>; its own states are entered and left as the shell's are.
//
// Runs on the listener's network thread, as the rest of the shell (listenerSession).
#pragma once

#include "protocols/listenerSession.h"
#include "service/sendState.h"

template <typename Listener> class listenerStates : public listenerSession {
protected:
    typedef timeSliceResult (Listener::*state_t)();

    listenerStates(int socket, const uniString::utf8& host, const uniString::utf8& address,
                   int port, const uniString::utf8& userAgent, const listenerKind_t& kind,
                   state_t first)
        : listenerSession(socket, host, address, port, userAgent, kind), state(first) {}

    timeSliceResult timeSlice() override {
        return endsThisSlice() ? finished() : (static_cast<Listener*>(this)->*state)();
    }

    // Queues bytes the listener keeps alive and unchanged until they are sent; state_Send
    // sends them, then enters afterwards.
    void queueSend(const unsigned char* data, unsigned long length, state_t afterwards) {
        out.queue(data, length, afterwards);
        state = &listenerStates::state_Send;
    }
    // The same for a reply the listener keeps; waits until the socket is writable.
    timeSliceResult reply(const uniString::utf8& text, state_t afterwards) {
        queueSend(text.data(), text.size(), afterwards);
        return waitToWrite(sendLimit());
    }
    // A refused listener: its refusal, then the end.
    timeSliceResult replyRefusal() { return reply(refusal, &listenerStates::state_Close); }

    // Replies and queued blocks are judged by the send limit, as the stream's bytes are.
    timeSliceResult state_Send() { return sendQueued(out, state); }
    timeSliceResult state_Close() {
        debugLine("state_Close");
        return finished();
    }

    state_t state;
    sendState<state_t> out; // the replies and queued blocks; the stream goes out in the sends
};
