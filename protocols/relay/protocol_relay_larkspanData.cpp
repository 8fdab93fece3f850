// The v1 relay feeder's reading loops, upstream socket to the stream's rings: one of the
// server's hot paths. The audio loop must not allocate, log above debug or hold any lock of its
// own; it takes what the socket holds, up to maxAudioPerSlice and never past the next metadata
// point, into the one receive buffer and hands each piece to the stream at once. A metadata
// block (at most 4080 bytes) is gathered, then its title is stored; the stream is told before
// the write that reaches the point that its title is still to come, so that a listener whose
// own block falls due there does not send it without that title.
// Runs on the feeder's network thread.
#include "protocols/relay/protocol_relay_larkspan.h"

#include "foundation/logFloodLimiter.h"
#include "foundation/throwEx.h"
#include "protocols/relay/relayText.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/stream/streamData.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr unsigned long metadataUnit = 16;

} // namespace

runnable::timeSliceResult protocol_relay_larkspan::state_GetStreamData() {
    const long limit = silenceLimit();
    const serviceSteadyTime entered = serviceSteadyNow();
    throwIfSilent(limit, entered, " Timeout waiting for stream data");
    unsigned long taken = 0;
    for (;;) {
        unsigned long wanted = readBufferSize;
        if (m_metadataInterval != 0) {
            if (m_audioCount >= m_metadataInterval) {
                m_metadataLeft = -1;
                m_metadataBuffer.clear();
                state = &protocol_relay_larkspan::state_GetMetadata;
                return runAgain();
            }
            wanted = static_cast<unsigned long>(m_metadataInterval - m_audioCount);
        }
        if (taken >= maxAudioPerSlice) {
            // More may be waiting: the socket is still readable, so the next pass comes at once,
            // after the thread's other connections had theirs.
            return readOnNextPass(limit);
        }
        wanted = std::min({wanted, readBufferSize, maxAudioPerSlice - taken});
        const unsigned long r = receiveUpstream(wanted);
        if (r == 0) {
            return waitToRead(limit, entered);
        }
        m_audioCount += static_cast<int>(r);
        taken += r;
        if (m_metadataInterval != 0 && m_audioCount == m_metadataInterval) {
            stream->expectKx1TitleAt(stream->getKx1WritePosition() + static_cast<uint32_t>(r));
        }
        stream->writeKx1Data(m_readBuffer.data(), r);
    }
}

runnable::timeSliceResult protocol_relay_larkspan::state_GetMetadata() {
    const long limit = silenceLimit();
    const serviceSteadyTime entered = serviceSteadyNow();
    throwIfSilent(limit, entered, " Timeout waiting for stream data");
    while (m_metadataLeft != 0) {
        const unsigned long wanted =
            m_metadataLeft < 0
                ? 1
                : std::min(static_cast<unsigned long>(m_metadataLeft), readBufferSize);
        const unsigned long r = receiveUpstream(wanted);
        if (r == 0) {
            return waitToRead(limit, entered);
        }
        if (m_metadataLeft < 0) {
            m_metadataLeft = static_cast<int>(m_readBuffer[0] * metadataUnit);
            m_metadataBuffer.clear();
        } else {
            m_metadataBuffer.append(m_readBuffer.data(), r);
            m_metadataLeft -= static_cast<int>(r);
        }
    }
    storeMetadataBlock();
    stream->kx1TitleCame();
    m_metadataBuffer.clear();
    m_metadataLeft = -1;
    m_audioCount = 0;
    state = &protocol_relay_larkspan::state_GetStreamData;
    // The next pass reads on (at once while bytes wait), so that one slice holds at most one
    // metadata interval however fast the upstream sends.
    return readOnNextPass(limit);
}

unsigned long protocol_relay_larkspan::receiveUpstream(unsigned long wanted) {
    const auto receive = [this](unsigned char* data, unsigned long size) {
        return m_upstream.receive(socket, data, size);
    };
    return receiveSome(receive, m_readBuffer.data(), wanted, "stream data");
}

runnable::timeSliceResult protocol_relay_larkspan::readOnNextPass(long limit) const {
    if (m_upstream.holdsEarlyBytes()) {
        return runAgain(); // bytes that came with the head are still to be read
    }
    return waitUntilReadable(socket, limit);
}

void protocol_relay_larkspan::storeMetadataBlock() {
    if (m_metadataBuffer.empty()) {
        return;
    }
    uniString::utf8 title;
    if (!relayText::titleFromMetadataBlock(m_metadataBuffer, title)) {
        // One a block at the most: an upstream sending nonsense must not fill the disk.
        logErrorLimited(logPrefix + " Bad metadata string [" +
                        relayText::metadataBlockForLog(m_metadataBuffer) + "]");
        return;
    }
    stream->addKx1MetadataAtCurrentPosition(title);
}
