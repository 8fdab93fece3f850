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

runnable::timeSliceResult listenerWakeUp::gatherWrites(std::chrono::steady_clock::time_point now) {
    // The network threads end their time-outs on whole timer grains of the steady clock, and
    // gatherPeriod is a whole number of grains. The thread counts the wait from its own, later
    // reading of the clock and rounds the end up, so every gathering listener wakes on the
    // grain after the moment: all on the same grain, one period after their last one.
    static_assert(gatherPeriod % threadedRunner::timerGrain == std::chrono::milliseconds(0),
                  "the gather ends on a timer grain");
    const auto since = now.time_since_epoch();
    const auto next = (since / gatherPeriod + 1) * gatherPeriod;
    // Rounded up: a wait that came out as {0, 0} would ask for no time-out at all, and with no
    // socket and no list to wake it the listener would never be stepped again.
    const auto wait = std::chrono::ceil<std::chrono::microseconds>(next - since);
    runnable::timeSliceResult result;
    result.timeout.tv_usec = static_cast<suseconds_t>(wait.count());
    return result;
}

runnable::timeSliceResult listenerWakeUp::sleepUntilWritten(runnable& listener, streamData& stream,
                                                            streamChannelBase& channel,
                                                            uint32_t position,
                                                            bool sourceWasAttached,
                                                            std::chrono::microseconds left) {
    if (!channel.scheduleWakeUp(listener.wakeUpHandle(), position)) {
        return stepAgainAtOnce(); // written meanwhile
    }
    if ((sourceWasAttached && !stream.sourceAttached()) || stream.isDead()) {
        return stepAgainAtOnce();
    }
    // At least a millisecond: the step after it meets the listener's limit.
    const long long us = std::max<long long>(left.count(), 1000);
    runnable::timeSliceResult result;
    result.timeout.tv_sec = static_cast<time_t>(us / 1000000);
    result.timeout.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return result;
}

runnable::timeSliceResult listenerWakeUp::sleepPaced(runnable& listener, streamChannelBase& channel,
                                                     uint32_t position,
                                                     std::chrono::microseconds wait) {
    if (!channel.scheduleWakeUp(listener.wakeUpHandle(), position)) {
        return stepAgainAtOnce();
    }
    // At least a microsecond: {0, 0} would ask for no time-out at all.
    const long long us = std::max<long long>(wait.count(), 1);
    runnable::timeSliceResult result;
    result.timeout.tv_sec = static_cast<time_t>(us / 1000000);
    result.timeout.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return result;
}
