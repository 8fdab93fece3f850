// listenerWakeUp: the listeners' waits for their rings. The listener's network thread.
#include "service/listenerWakeUp.h"

#include <algorithm>

namespace {

runnable::timeSliceResult stepAgainAtOnce() {
    runnable::timeSliceResult result;
    result.runAgain = true;
    return result;
}

} // namespace

runnable::timeSliceResult listenerWakeUp::gatherWrites() {
    runnable::timeSliceResult result;
    result.timeout.tv_usec =
        static_cast<suseconds_t>(std::chrono::microseconds(gatherTime).count());
    return result;
}

runnable::timeSliceResult listenerWakeUp::sleepUntilWritten(runnable& listener, streamData& stream,
                                                            schedule_t schedule, uint32_t position,
                                                            bool sourceWasAttached,
                                                            long secondsLeft) {
    if (!(stream.*schedule)(listener.wakeUpHandle(), position)) {
        return stepAgainAtOnce(); // written meanwhile
    }
    if ((sourceWasAttached && !stream.sourceAttached()) || stream.isDead()) {
        return stepAgainAtOnce();
    }
    runnable::timeSliceResult result;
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
    result.timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000);
    result.timeout.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
    return result;
}
