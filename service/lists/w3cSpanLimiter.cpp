// The W3C span line limiter. Any network thread and the main thread, under the limiter's own
// lock.
#include "service/lists/w3cSpanLimiter.h"

#include "foundation/stringUtil.h"
#include "service/lists/w3cLog.h"

// Runs under the caller's m_lock. The remark goes out before the reset because it quotes both
// counts: 8 spans in a second give "Left out 3 span lines" and "(8 spans)".
void w3cSpanLimiter::startSecond(unsigned long streamID, stream_t& entry, time_t now) {
    if (entry.leftOut != 0) {
        w3cLog::remark("Left out " + stringUtil::tos(entry.leftOut) +
                       (entry.leftOut == 1 ? " span line" : " span lines") +
                       " of listeners of stream " + stringUtil::tos(streamID) + " in 1 second (" +
                       stringUtil::tos(entry.spans) + " spans)");
    }
    entry.second = now;
    entry.spans = 0;
    entry.leftOut = 0;
}

bool w3cSpanLimiter::countSpan(unsigned long streamID, time_t now) {
    stackLock guard(m_lock);
    stream_t& entry = m_streams[streamID];
    // A stream new to the map has second 0 and zero counts, so it starts here without a remark; a
    // clock set back starts a new second too.
    if (entry.second != now) {
        startSecond(streamID, entry, now);
    }
    if (++entry.spans <= spanLinesPerSecond) {
        return true;
    }
    ++entry.leftOut;
    return false;
}

void w3cSpanLimiter::flush(time_t now) {
    stackLock guard(m_lock);
    for (auto at = m_streams.begin(); at != m_streams.end();) {
        // An entry whose second still runs stays: erasing it would grant the stream five more
        // lines in that second.
        if (at->second.second < now) {
            startSecond(at->first, at->second, at->second.second);
            at = m_streams.erase(at);
        } else {
            ++at;
        }
    }
}

void w3cSpanLimiter::clearForTesting() {
    stackLock guard(m_lock);
    m_streams.clear();
}

w3cSpanLimiter& processW3CSpanLimiter() {
    // Constructed once, on the first call, even when several threads make it together.
    static w3cSpanLimiter limiter;
    return limiter;
}
