// listenerLimits: reading a listener's limits from the configuration. Its network thread.
#include "protocols/listenerLimits.h"

#include "config/config.h"

namespace {

constexpr time_t secondsPerMinute = 60;

} // namespace

void listenerLimits::refresh(unsigned long streamID, time_t now) {
    if (now == readAt) {
        return;
    }
    readAt = now;
    const unsigned long minutes = globalConfig.effective_stream_listenerTime(streamID);
    listenerSeconds = static_cast<time_t>(minutes) * secondsPerMinute;
    sendSeconds = globalConfig.getAutoDumpSourceTime(streamID);
}
