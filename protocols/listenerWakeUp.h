// listenerWakeUp: how a listener waits for its stream's ring, shared by the listener classes.
// After a send that took everything the ring held it lets the stream's writes gather for a
// while; caught up, it joins its channel's wake-up list, which the next write, the source's loss
// or the stream's death empties, stepping it once. No descriptor is involved: its network thread
// takes the wake-up mark before each step, so a write that lands after the listener looked at
// the ring is never slept through. On a network thread the join is that thread's, at the end of
// its pass, in one batch with the other listeners of the pass that sleep on the same channel.
// Called on the listener's network thread, inside its time slice.
#pragma once

#include "service/runner/runnable.h"
#include "service/stream/streamChannel.h"
#include "service/stream/streamData.h"

#include <chrono>
#include <cstdint>

class listenerWakeUp {
public:
    // After a send that took everything, the writes gather until the next multiple of this on
    // the steady clock: players buffer seconds, and with many listeners the number of sends is
    // the cost, not their size. The moment is the same for every listener of the process, so
    // their sends come together: a network thread wakes once for all of its listeners, and the
    // receiving ends are woken once for many sends. Audio waits this long and a timer grain
    // at most (the thread wakes on the grain after the moment); a new listener's start burst
    // goes out at once.
    static constexpr std::chrono::milliseconds gatherPeriod{190};

    // Whether, once everything the ring held went out, the writes should gather: when they
    // come more often than gatherPeriod. Else the listener waits for the next write at once
    // (its own caught-up wait), and that write goes out as it comes.
    static bool writesGather(const streamData& stream) {
        return stream.writeSpacing() < gatherPeriod;
    }

    // The writes one gather collects fill at most this share of the listener's ring: a
    // caught-up listener is then never lapped while it gathers, even when its thread wakes late,
    // and it stays clear of the half-ring mark past which a send is checked for a lap.
    static constexpr uint32_t gatherRingShare = 4;

    // How long the writes gather for a listener of stream whose ring holds ringSize bytes:
    // gatherPeriod, or, when the stream's writes would fill more than a ring share in that
    // time (a small ring, a fast stream), the whole timer grains that they fill it in; zero when
    // the writes should not gather (writesGather, or not even one grain fits).
    static std::chrono::milliseconds gatherFor(const streamData& stream, uint32_t ringSize);

    // Step again at the next multiple of period (gatherPeriod, or a shortened one: a whole
    // number of timer grains) after now (never at once).
    static runnable::timeSliceResult gatherWrites(std::chrono::steady_clock::time_point now,
                                                  std::chrono::milliseconds period = gatherPeriod);

    // Nothing to send at position: the listener joins the list of its stream's channel and
    // sleeps at most left (at least a millisecond). The result runs again at once instead
    // when data came meanwhile, when the stream died, or when the source, attached at the
    // caller's last look (sourceWasAttached), left before the listener joined (that woke
    // nobody). wakeCount is the channel's, read before that look: on a network thread the
    // listener joins with the thread's other sleepers at the end of its pass, and a wake-up
    // counted since then steps it again at once there.
    static runnable::timeSliceResult sleepUntilWritten(runnable& listener, streamData& stream,
                                                       streamChannelBase& channel,
                                                       uint32_t position, bool sourceWasAttached,
                                                       uint32_t wakeCount,
                                                       std::chrono::microseconds left);

    // Sleeps for wait at most; the source's return (its first write) or the stream's death
    // wakes the listener before that.
    static runnable::timeSliceResult sleepPaced(runnable& listener, streamChannelBase& channel,
                                                uint32_t position, std::chrono::microseconds wait);
};
