// Message boundaries in a run of Quillon messages. Pure; the owner's network thread.
#include "protocols/quillon/quilFrameTracker.h"

#include "service/stream/quilMessage.h"

#include <algorithm>

// Skips over payloads in one step; only header bytes are looked at one by one.
void quilFrameTracker::consume(const unsigned char* bytes, size_t n) {
    while (n != 0) {
        if (m_frameLeft != 0) {
            const size_t skip = std::min(n, m_frameLeft);
            m_frameLeft -= skip;
            bytes += skip;
            n -= skip;
            continue;
        }
        m_header[m_headerHave++] = *bytes++;
        --n;
        if (m_headerHave == headerSize) {
            m_headerHave = 0;
            m_frameLeft = quilFramePayloadLength(m_header) + 1; // the payload and the trailer
        }
    }
}

size_t quilFrameTracker::bytesToBoundaryOrHeaderEnd() const {
    if (m_frameLeft != 0) {
        return m_frameLeft;
    }
    return m_headerHave == 0 ? 0 : headerSize - m_headerHave;
}
