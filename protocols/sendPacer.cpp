// The pacing arithmetic of sendPacer. Pure; its owner's thread.
#include "protocols/sendPacer.h"

#include <algorithm>

namespace {

// Sending is kept as a balance: what the rate has earned since start, plus the head start, less
// the bytes reported through sent. due and untilDue hold that balance against the same threshold
// from smallestRunBytes, so they agree. start has to come first, and sent has to follow what goes
// out, or the allowance does not fall.
constexpr int64_t microsPerSecond = 1000000;
constexpr std::chrono::microseconds shortestWait{1000};

} // namespace

void sendPacer::start(uint32_t bytesPerSecond, clock::time_point now) {
    // A rate of 0 becomes 1, because untilDue divides by it.
    m_rate = std::max<uint32_t>(bytesPerSecond, 1);
    m_start = now;
    m_sent = 0;
}

uint64_t sendPacer::allowance(clock::time_point now) const {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - m_start);
    // A now before the start counts as no time passed, which leaves the head start: 4000 bytes at
    // 16000 per second.
    const uint64_t micros = static_cast<uint64_t>(std::max<int64_t>(since.count(), 0) +
                                                  std::chrono::microseconds(headStart).count());
    // Whole seconds and the rest apart, so that a long run cannot overflow.
    const uint64_t earned =
        micros / microsPerSecond * m_rate + micros % microsPerSecond * m_rate / microsPerSecond;
    return earned > m_sent ? earned - m_sent : 0;
}

uint64_t sendPacer::smallestRunBytes(uint64_t wanted) const {
    const uint64_t run = static_cast<uint64_t>(m_rate) *
                         std::chrono::microseconds(smallestRun).count() / microsPerSecond;
    // At 16000 bytes per second a run is 800 bytes, or wanted if that is less. The floor of 1
    // keeps due false on an empty allowance, even when wanted is 0.
    return std::max<uint64_t>(std::min(run, wanted), 1);
}

bool sendPacer::due(uint64_t wanted, clock::time_point now) const {
    return allowance(now) >= smallestRunBytes(wanted);
}

std::chrono::microseconds sendPacer::untilDue(uint64_t wanted, clock::time_point now) const {
    const uint64_t have = allowance(now);
    const uint64_t need = smallestRunBytes(wanted);
    if (have >= need) {
        return shortestWait;
    }
    // Rounded up so that the wait does not end a byte short: 501 missing bytes at 16000 per second
    // take 31312.5 and give 31313 microseconds.
    const uint64_t micros = ((need - have) * microsPerSecond + m_rate - 1) / m_rate;
    return std::max(std::chrono::microseconds(static_cast<int64_t>(micros)), shortestWait);
}
