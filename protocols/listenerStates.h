// listenerStates: the part of the listener shell that is typed for the listener class, so that
// the shell's states and the listener's own share one member-function-pointer state: the time
// slice (the shell's guard, then the current state), the send state every reply and queued block
// goes through, the close state, and what a listener that streams from a ring does alike: the
// ring it reads, bound once, its reader slot there and its read position (published for the
// ring's writer before each read and wait); what the ring holds for it (past a lap, the
// listener's resetReadPtr); and its waits (for the stream's next write, where the listener's
// startBackupIfSourceGone may start the backup file instead, the gather after a send that took
// everything the ring held, a file's pace); the file phase of its intro and backup files (a
// run's length, the pace, the return to the ring), whose bytes the listener's sendFileBytes
// sends. A listener class derives from listenerStates<itself> and makes it a friend, so that the
// shell calls those steps (and its state_Stream) by name; its own states are entered and left as
// the shell's are.
//
// Runs on the listener's network thread, as the rest of the shell (listenerSession).
#pragma once

#include "protocols/listenerFileBytes.h"
#include "protocols/listenerSend.h"
#include "protocols/listenerSession.h"
#include "protocols/listenerWakeUp.h"
#include "protocols/sendPacer.h"
#include "service/runner/sendState.h"
#include "service/runner/serviceClock.h"
#include "service/stream/ringReader.h"
#include "service/stream/specialFileData.h"
#include "service/stream/streamData.h"
#include "service/stream/streamRing.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

template <typename Listener> class listenerStates : public listenerSession {
protected:
    typedef timeSliceResult (Listener::*state_t)();

    listenerStates(int socket, const uniString::utf8& host, const uniString::utf8& address,
                   int port, const uniString::utf8& userAgent, const listenerKind_t& kind,
                   state_t first)
        : listenerSession(socket, host, address, port, userAgent, kind), state(first) {}

    // A player's hang-up ends the listener here: it is logged beside the closing line, at
    // information level, not as the network thread's error. One noticed while it waited ends it
    // before its state runs.
    timeSliceResult timeSlice() override {
        try {
            if (endsThisSlice()) {
                return finished();
            }
            throwIfHungUpWhileWaiting();
            return (static_cast<Listener*>(this)->*state)();
        } catch (const listenerHangUp& hangUp) {
            return hungUp(hangUp);
        }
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
        return waitToWrite();
    }
    // A refused listener: its refusal, then the end.
    timeSliceResult replyRefusal() { return reply(refusal, &listenerStates::state_Close); }

    // Replies and queued blocks are judged by the send limit, as the stream's bytes are.
    timeSliceResult state_Send() { return sendQueued(out, state); }
    timeSliceResult state_Close() {
        debugLine("state_Close");
        return finished();
    }

    // The ring the listener reads (its kind's channel of the stream), bound once when it starts
    // streaming, with a reader slot there that tells the ring's writer how far back the listener
    // may still read; its read position in it.
    void bindRing(streamChannelBase& picked) {
        channel = &picked;
        reader.bind(picked);
    }
    void leaveRing() override { reader.leave(); }
    // The read position, for the ring's writer: published before the listener reads from it or
    // waits at it, so that what the writer sees never lies beyond what the listener reads.
    void publishReadPosition() { reader.publish(readPosition); }
    // Where a new reader begins (a lapped one begins again), held from then on.
    void takeStartPosition() { readPosition = channel->startPosition(reader); }

    // Caught up with the ring at the read position: the backup file when the listener's
    // startBackupIfSourceGone starts it (true when it did), else, after the time-out check,
    // sleep until the stream's next write, the source's loss or the stream's death wakes the
    // listener. The source flag is read first, without a lock, and the backup test comes before
    // the time-out check, so a listener that has been waiting since the source left gets the
    // backup file rather than its time-out.
    timeSliceResult waitForRingData() { return waitForRingData(readPosition); }
    // The same for a listener that has looked at the ring up to seen, beyond its read position
    // (one that frames its audio leaves a frame not yet whole in the ring): it waits for a write
    // past what it has seen.
    // The channel's wake count is read before anything else: a wake-up after it reaches the
    // listener however late it joins.
    timeSliceResult waitForRingData(uint32_t seen) {
        const uint32_t wakes = channel->wakeCount();
        publishReadPosition();
        const bool attached = stream->sourceAttached();
        if (self().startBackupIfSourceGone()) {
            return runAgain();
        }
        const serviceSteadyTime now = serviceSteadyNow();
        throwIfSendTimedOut(now);
        return watchingForHangUp(listenerWakeUp::sleepUntilWritten(
            *this, *stream, *channel, seen, attached, wakes, sendTimeLeft(now)));
    }
    // After a send from the ring: when it took everything the ring held (tookAll), the next
    // writes gather (never longer than the ring takes to fill a share), or wake the listener,
    // instead of a writable socket waking it only to find nothing to send; else the wait for
    // the socket.
    timeSliceResult waitAfterRingSend(bool tookBytes, bool tookAll) {
        return waitAfterRingSend(tookBytes, tookAll, readPosition);
    }
    timeSliceResult waitAfterRingSend(bool tookBytes, bool tookAll, uint32_t seen) {
        publishReadPosition();
        if (!tookAll) {
            return waitAfterSend(tookBytes);
        }
        const std::chrono::milliseconds gather =
            listenerWakeUp::gatherFor(*stream, channel->size());
        if (gather.count() != 0) {
            return watchingForHangUp(
                listenerWakeUp::gatherWrites(std::chrono::steady_clock::now(), gather));
        }
        return waitForRingData(seen);
    }
    // A file's pace allows nothing yet: sleep for wait at most, woken early by the source's
    // return (the ring's next write) or the player's hang-up.
    timeSliceResult sleepPaced(std::chrono::microseconds wait) {
        return watchingForHangUp(listenerWakeUp::sleepPaced(*this, *channel, readPosition, wait));
    }

    // One run of an intro or backup file from offset: at most limit bytes (and a slice's run),
    // kept to pacer's rate when one is given (a sleep until the rate allows a run, woken early by
    // the source's return). The listener's sendFileBytes sends them as its protocol does
    // (counting them and advancing offset by what the socket took; false when it took none).
    // The send limit is checked before the pace and the send.
    timeSliceResult sendFileRun(const streamDataTypes::specialFileData::shared_bytes& data,
                                uint32_t& offset, uint32_t limit, sendPacer* pacer) {
        uint32_t run = std::min({fileBytesLeft(data, offset), listenerMaxSendRun, limit});
        throwIfSendTimedOut();
        if (pacer) {
            const sendPacer::clock::time_point now = sendPacer::clock::now();
            if (!pacer->due(run, now)) {
                return sleepPaced(pacer->untilDue(run, now));
            }
            run = static_cast<uint32_t>(std::min<uint64_t>(run, pacer->allowance(now)));
        }
        const uint32_t before = offset;
        const bool tookBytes = self().sendFileBytes(data->data() + offset, run, offset);
        if (pacer) {
            pacer->sent(offset - before);
        }
        return waitAfterSend(tookBytes);
    }
    // Back from a file to the ring, where the ring's channel says (leftAt: where the listener
    // left the live stream for the backup file; none after the intro), the listener's
    // state_Stream next.
    void returnToRing(std::optional<uint32_t> leftAt) {
        readPosition = channel->returnPosition(reader, leftAt);
        state = &Listener::state_Stream;
    }

    // What the ring (its record, left in ring) holds for the read position. A reader more than
    // a buffer behind first restarts (the listener's resetReadPtr moves the read position to a
    // fresh start position); the bytes it lost are skipped.
    ringReadSpan readableAt(streamData::ringBuffer_t& ring) {
        publishReadPosition();
        ring = channel->ring();
        ringReadSpan span = ringReadable(ring, readPosition);
        if (span.lapped) {
            self().resetReadPtr();
            ring = channel->ring();
            span = ringReadable(ring, readPosition);
        }
        return span;
    }

    state_t state;
    sendState<state_t> out; // the replies and queued blocks; the stream goes out in the sends
    streamChannelBase* channel = nullptr; // bound by bindRing
    uint32_t readPosition = 0;
    ringReader reader; // in channel, once bound

private:
    Listener& self() { return static_cast<Listener&>(*this); }
};
