// listenerLimits: reading a listener's limits from the configuration. Its network thread.
//
// The listeners of a network thread are stepped together at the gather moment, so when the
// second turns thousands of them re-read their limits in the same pass on every thread, and the
// configuration's getters lock: they queued on its locks. On a network thread the limits read
// for a stream are kept for the rest of that pass and of that second, and the other listeners of
// the stream stepped in it take them from there: one read per stream and thread where there
// were thousands.
#include "protocols/listenerLimits.h"

#include "config/config.h"
#include "service/runner/threadedRunner.h"

#include <vector>

namespace {

constexpr time_t secondsPerMinute = 60;

struct readLimits_t {
    unsigned long streamID;
    uint64_t pass;
    time_t readAt;
    time_t listenerSeconds;
    long sendSeconds;
};

// The limits last read on this network thread for the stream.
readLimits_t& readOnThisThread(unsigned long streamID) {
    thread_local std::vector<readLimits_t> read;
    for (readLimits_t& l : read) {
        if (l.streamID == streamID) {
            return l;
        }
    }
    read.push_back(readLimits_t{streamID, 0, -1, 0, 30});
    return read.back();
}

} // namespace

void listenerLimits::read(unsigned long streamID) {
    const unsigned long minutes = globalConfig.effective_stream_listenerTime(streamID);
    listenerSeconds = static_cast<time_t>(minutes) * secondsPerMinute;
    sendSeconds = globalConfig.getAutoDumpSourceTime(streamID);
}

void listenerLimits::refresh(unsigned long streamID, time_t now) {
    if (now == readAt) {
        return;
    }
    readAt = now;
    const uint64_t pass = threadedRunner::passOnThisThread();
    if (pass == 0) {
        read(streamID); // not on a network thread
        return;
    }
    readLimits_t& l = readOnThisThread(streamID);
    if (l.pass != pass || l.readAt != now) {
        read(streamID);
        l = readLimits_t{streamID, pass, now, listenerSeconds, sendSeconds};
        return;
    }
    listenerSeconds = l.listenerSeconds;
    sendSeconds = l.sendSeconds;
}

void listenerLimits::reread(unsigned long streamID, time_t now) {
    readAt = now;
    read(streamID);
}
