// The Quillon relay feeder's message loop, upstream socket to the stream: one of the server's hot
// paths. In steady state it allocates nothing (the receive buffer holds one largest message),
// logs nothing above debug and holds no lock of its own; one time slice handles one message.
// The messages, by type:
//   0x7000-0xFFFF audio -> all three rings      0x5000-0x6FFF pass-through -> Quillon rings
//   0x3000-0x4FFF metadata piece -> assembled; the whole document goes to the stream
//   below 0x3000 -> error line; up to 0x1FFF (but 0x1051) also "NAK:Unsupported packet type"
// Runs on the feeder's network thread.
#include "protocols/relay/protocol_relay_quil.h"

#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "protocols/quillon/quilMetadataIntake.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/stream/quilMessage.h"
#include "service/stream/streamData.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Stray bytes one slice drops at most before it lets the thread's other connections run.
constexpr unsigned long maxStrayBytesPerSlice = 4096;

} // namespace

// The header is read a byte at a time, so that a stray byte is dropped alone and reading finds
// its footing at the next sync byte; then the payload and trailer in as few receives as the
// socket allows, never more than the message lacks, so no byte of the next message is taken.
unsigned long protocol_relay_quil::bytesMessageLacks() const {
    const unsigned long have = m_inBuffer.size();
    if (have < quilFrameHeaderSize) {
        return 1;
    }
    // The announced length is checked against the upstream's limit before any of it is read.
    const unsigned long length = quilFramePayloadLength(m_inBuffer.data());
    if (length > static_cast<unsigned long>(m_configData.maxPayloadSize)) {
        throwEx<std::runtime_error>(logPrefix + " quil packet is too large");
    }
    return length + quilFrameOverhead - have;
}

runnable::timeSliceResult protocol_relay_quil::state_GetPacket() {
    const long limit = silenceLimit();
    const serviceSteadyTime entered = serviceSteadyNow();
    throwIfSilent(limit, entered, " Timeout waiting for data");
    const unsigned long maxPayload = static_cast<unsigned long>(m_configData.maxPayloadSize);
    unsigned long stray = 0;
    for (;;) {
        const auto receive = [this](unsigned char* data, unsigned long size) {
            return m_upstream.receive(socket, data, size);
        };
        if (!receiveOnto(m_inBuffer, bytesMessageLacks(), receive, logPrefix)) {
            return waitToRead(limit, entered);
        }
        renewProgress();
        if (m_inBuffer[0] != quilSyncByte) {
            m_inBuffer.clear();
            if (++stray >= maxStrayBytesPerSlice && !m_upstream.holdsEarlyBytes()) {
                return waitUntilReadable(socket, limit);
            }
            continue;
        }
        if (checkQuilFrame(m_inBuffer.data(), m_inBuffer.size(), maxPayload) ==
            quilFrameStatus::complete) {
            state = m_followUp;
            return runAgain();
        }
    }
}

runnable::timeSliceResult protocol_relay_quil::state_StreamData() {
    const uint16_t type = quilFrameType(m_inBuffer.data());
    if (type >= quilType(quilMessageType::firstAudio)) {
        stream->writeQuilData(m_inBuffer);
        return waitForNextMessage();
    }
    if (type >= quilType(quilMessageType::firstPassThrough)) {
        if (debugOn()) {
            logDebug(logPrefix + " Pass thru metadata");
        }
        stream->writeQuilPassThruData(m_inBuffer);
        return waitForNextMessage();
    }
    if (type >= quilType(quilMessageType::firstMetadata)) {
        takeMetadataPiece(type);
        return waitForNextMessage();
    }
    // One a message at the most: an upstream sending nonsense must not fill the disk.
    logErrorLimited("Unknown or out of sequence packet",
                    logPrefix + " Unknown or out of sequence packet " + stringUtil::tos(type));
    if (type < quilType(quilMessageType::firstUnanswered) &&
        type != quilType(quilMessageType::specialFileData)) {
        return loadAndSendMsg("NAK:Unsupported packet type", type,
                              &protocol_relay_quil::state_StreamDataGet);
    }
    return waitForNextMessage();
}

void protocol_relay_quil::takeMetadataPiece(uint16_t type) {
    if (debugOn()) {
        logDebug(logPrefix + " Cacheable metadata");
    }
    quilMetadataIntake::takePiece(m_metadataTable, m_reportedTableFull, *stream, type,
                                  m_inBuffer.data() + quilFrameHeaderSize,
                                  quilFramePayloadLength(m_inBuffer.data()), logPrefix);
}
