// listenerWakeUp: the listeners' waits for their rings. The listener's network thread.
#include "protocols/listenerWakeUp.h"

#include "service/runner/threadedRunner.h"

#include <algorithm>

namespace {

// The audio a listener lets gather fits in every ring (streamData's smallest ring).
static_assert(listenerWakeUp::gatherPeriod < streamData::gatherHeld);

runnable::timeSliceResult stepAgainAtOnce() {
    runnable::timeSliceResult result;
    result.runAgain = true;
    return result;
}

} // namespace

std::chrono::milliseconds listenerWakeUp::gatherFor(const streamData& stream, uint32_t ringSize) {
    if (!writesGather(stream)) {
        return std::chrono::milliseconds(0);
    }
    const uint64_t rate = stream.writeByteRate();
    if (rate == 0) {
        return gatherPeriod;
    }
    const uint64_t budget = ringSize / gatherRingShare;
    const uint64_t grainMs = static_cast<uint64_t>(threadedRunner::timerGrain.count());
    const uint64_t grains = budget * 1000 / (rate * grainMs);
    const uint64_t fullGrains = static_cast<uint64_t>(gatherPeriod / threadedRunner::timerGrain);
    return threadedRunner::timerGrain * static_cast<int64_t>(std::min(grains, fullGrains));
}

runnable::timeSliceResult listenerWakeUp::gatherWrites(std::chrono::steady_clock::time_point now,
                                                       std::chrono::milliseconds period) {
    // The network threads end their time-outs on whole timer grains of the steady clock, and
    // gatherPeriod is a whole number of grains. The thread counts the wait from its own, later
    // reading of the clock and rounds the end up, so every gathering listener wakes on the
    // grain after the moment: all on the same grain, one period after their last one.
    static_assert(gatherPeriod % threadedRunner::timerGrain == std::chrono::milliseconds(0),
                  "the gather ends on a timer grain");
    // A shortened period is a whole number of grains too, the same for every listener of the
    // stream's ring, so they still send together.
    const auto since = now.time_since_epoch();
    const auto next = (since / period + 1) * period;
    // Rounded up: a wait that came out as {0, 0} would ask for no time-out at all, and with no
    // socket and no list to wake it the listener would never be stepped again.
    return sleepFor(std::chrono::ceil<std::chrono::microseconds>(next - since));
}

// Joins now, or at the end of the network thread's pass (the thread then tests what the checks
// below test after the join: the ring, and a wake-up counted since the listener looked).
runnable::timeSliceResult listenerWakeUp::sleepUntilWritten(
    runnable& listener, streamData& stream, streamChannelBase& channel, uint32_t position,
    bool sourceWasAttached, uint32_t wakeCount, std::chrono::microseconds left) {
    auto sourceLeftOrDied = [&] {
        return (sourceWasAttached && !stream.sourceAttached()) || stream.isDead();
    };
    if (sourceLeftOrDied()) {
        return stepAgainAtOnce();
    }
    if (!threadedRunner::joinAtPassEnd(channel, listener.wakeUpHandle(), position, wakeCount)) {
        if (!channel.scheduleWakeUp(listener.wakeUpHandle(), position)) {
            return stepAgainAtOnce(); // written meanwhile
        }
        if (sourceLeftOrDied()) {
            return stepAgainAtOnce();
        }
    }
    // At least a millisecond: the step after it meets the listener's limit.
    return sleepFor(std::max<std::chrono::microseconds>(left, std::chrono::milliseconds(1)));
}

runnable::timeSliceResult listenerWakeUp::sleepPaced(runnable& listener, streamChannelBase& channel,
                                                     uint32_t position,
                                                     std::chrono::microseconds wait) {
    if (!threadedRunner::joinAtPassEnd(channel, listener.wakeUpHandle(), position,
                                       channel.wakeCount()) &&
        !channel.scheduleWakeUp(listener.wakeUpHandle(), position)) {
        return stepAgainAtOnce();
    }
    return sleepFor(wait);
}
