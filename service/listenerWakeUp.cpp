// listenerWakeUp: the listeners' waits for their rings. The listener's network thread.
#include "service/listenerWakeUp.h"

#include "service/threadedRunner.h"

#include <algorithm>

namespace {

// Turns a listener's reason to wait into the time slice result its runner acts on: run again at
// once, or sleep with a time-out. The two ring sleeps first register the listener's wake-up handle
// for a position, and step again at once if that is refused because the data is already there.
// gatherWrites registers nothing and just sleeps to a shared clock boundary.
runnable::timeSliceResult stepAgainAtOnce() {
    runnable::timeSliceResult result;
    result.runAgain = true;
    return result;
}

} // namespace

runnable::timeSliceResult listenerWakeUp::gatherWrites() {
    // The network threads end their time-outs on whole timer grains of the steady clock, and
    // gatherPeriod is a whole number of grains, so the moment is kept exactly.
    static_assert(gatherPeriod % threadedRunner::timerGrain == std::chrono::milliseconds(0),
                  "the gather ends on a timer grain");
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Rounds up to the next multiple, strictly later than now: with a period of 20 ms, 47 ms gives
    // 60, and so does 40. Listeners thus wake together.
    const auto next = (now / gatherPeriod + 1) * gatherPeriod;
    runnable::timeSliceResult result;
    // Only tv_usec is set, so gatherPeriod must stay below one second.
    result.timeout.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(next - now).count());
    return result;
}

runnable::timeSliceResult listenerWakeUp::sleepUntilWritten(runnable& listener, streamData& stream,
                                                            schedule_t schedule, uint32_t position,
                                                            bool sourceWasAttached,
                                                            long secondsLeft) {
    if (!(stream.*schedule)(listener.wakeUpHandle(), position)) {
        return stepAgainAtOnce(); // written meanwhile
    }
    // Tested after registering, so that a source which left just before is noticed now and not
    // after the whole time-out.
    if ((sourceWasAttached && !stream.sourceAttached()) || stream.isDead()) {
        return stepAgainAtOnce();
    }
    runnable::timeSliceResult result;
    // Zero or negative secondsLeft still sleeps one second.
    result.timeout.tv_sec = static_cast<time_t>(std::max(1L, secondsLeft));
    return result;
}

runnable::timeSliceResult listenerWakeUp::sleepPaced(runnable& listener, streamData& stream,
                                                     schedule_t schedule, uint32_t position,
                                                     std::chrono::microseconds wait) {
    if (!(stream.*schedule)(listener.wakeUpHandle(), position)) {
        return stepAgainAtOnce();
    }
    runnable::timeSliceResult result;
    // Split because tv_usec must stay below a million: 1250000 gives 1 s and 250000 us.
    result.timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000);
    result.timeout.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
    return result;
}
