// The Quillon 2 listener's streaming: the metadata in force, the intro file, the ring's messages
// and the backup file while no source feeds the stream. This is a hot path: in steady state it
// must not allocate, log above debug or throw (but for the end of the connection), and it takes
// no lock beyond the stream's own inside its calls. Messages go from the ring memory to the
// socket without a copy, one run of at most listenerMaxSendRun bytes and one send() per slice.
//
// The player must get whole messages: the listener switches between ring and files, and starts
// again after being lapped, only where a message ended (quilFrameTracker). A send that stops
// inside a message keeps the rest of it (at most 16 KiB) out of the ring: lapped there, the
// listener finishes the message from that copy, then starts again between two messages. Only a
// send torn by the writer passing it while it ran closes the listener.
// Runs on the listener's network thread.
#include "protocols/quillon/protocol_larkspan2Client.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/throwEx.h"
#include "metadata/metadataConversion.h"
#include "protocols/listenerFileBytes.h"
#include "protocols/listenerSend.h"
#include "protocols/listenerWakeUp.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/stream/quilMessage.h"
#include "service/stream/streamRing.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

bool debugOn() {
    return globalConfig.larkspan2ClientDebug();
}

// The backup file carries no title: the metadata message that says so (an empty title), in the
// flavour's form, built once. The document is a few dozen bytes: one piece in any frame.
const std::vector<unsigned char>& noTitleMessages(bool quil20) {
    static const auto build = [](bool form3901) {
        constexpr unsigned long piecePayload = 1024;
        const uniString::utf8 none;
        const uniString::utf8 document =
            form3901 ? kx1TitleTo3901(none, "%N") : kx1TitleTo3902(none, "%N");
        std::vector<unsigned char> messages;
        createMetadataMessages(document.data(), document.size(), form3901 ? 0x3901 : 0x3902,
                               piecePayload, messages, 1);
        return messages;
    };
    static const std::vector<unsigned char> form3901 = build(true);
    static const std::vector<unsigned char> form3902 = build(false);
    return quil20 ? form3901 : form3902;
}

} // namespace

uint32_t protocol_larkspan2Client::resetReadPtr() {
    takeStartPosition();
    const uint32_t amount = channel->writePosition() - readPosition;
    if (debugOn()) {
        logDebug("resetReadPtr readPtr=" + std::to_string(readPosition) +
                 " amt=" + std::to_string(amount));
    }
    return amount;
}

void protocol_larkspan2Client::loadIntroFile() {
    introData = stream->getIntroFile().kx2Data();
    introOffset = 0;
}

void protocol_larkspan2Client::noteMetadataInForce() {
    if (!globalConfig.w3cEnable()) {
        return;
    }
    // Compared in place: a copy on every send would allocate on the listener's steady path.
    if (quilChannel().metadataIs(readPosition, currentMetadata)) {
        return;
    }
    logW3C();
    currentMetadata = quilChannel().metadataAt(readPosition);
}

bool protocol_larkspan2Client::sendRun(const unsigned char* data, uint32_t n, uint32_t& position) {
    const uint32_t sent = static_cast<uint32_t>(sendNow(data, n));
    if (sent == 0) {
        return false;
    }
    frames.consume(data, sent);
    countSent(sent);
    position += sent;
    return true;
}

runnable::timeSliceResult protocol_larkspan2Client::state_InitiateStream() {
    if (debugOn()) {
        logDebug("state_InitiateStream");
    }
    bindRing(quil20 ? stream->kx2Channel() : stream->kx21Channel());
    resetReadPtr();
    cachedMetadata = quilChannel().metadataAt(readPosition);
    loadIntroFile();
    const state_t afterwards = introData->empty() ? &protocol_larkspan2Client::state_Stream
                                                  : &protocol_larkspan2Client::state_SendIntroFile;
    if (cachedMetadata.empty()) {
        state = afterwards;
        return runAgain();
    }
    if (debugOn()) {
        logDebug("state_InitiateStream sending metadata " + std::to_string(cachedMetadata.size()) +
                 " bytes");
    }
    out.queue(cachedMetadata.data(), cachedMetadata.size(), afterwards);
    state = &protocol_larkspan2Client::state_SendCachedMetadata;
    return runAgain();
}

// The cached metadata goes out whole before any audio and counts in no byte total.
runnable::timeSliceResult protocol_larkspan2Client::state_SendCachedMetadata() {
    if (debugOn()) {
        logDebug("state_SendCachedMetadata");
    }
    return sendQueued(out, state);
}

void protocol_larkspan2Client::throwRestOverwritten() const {
    throwEx<std::runtime_error>(logPrefix + " Could not send the rest of a message: the stream "
                                            "overwrote it (listener too slow)");
}

// Where the last message sent ended, the ring must hold the start of the next one.
void protocol_larkspan2Client::throwUnlessAMessageStartsAt(const unsigned char* data) const {
    if (frames.atBoundary() && data[0] != quilSyncByte) {
        throwEx<std::runtime_error>(logPrefix + " Could not find the start of a message at " +
                                    "stream position " + std::to_string(readPosition));
    }
}

// A message stays at most 16 KiB, so the copy is small; the ring holds the rest until the writer
// laps the listener, and the copy is only used then. A send that ended between two messages
// lets the room for it go: a listener that keeps up holds no copy.
void protocol_larkspan2Client::keepRestOfMessage() {
    restLength = 0;
    restSent = 0;
    if (frames.atBoundary()) {
        if (rest.capacity() != 0) {
            std::vector<unsigned char>().swap(rest);
        }
        return;
    }
    if (rest.size() < quilMaxFrame) {
        rest.resize(quilMaxFrame);
    }
    const streamData::ringBuffer_t ring = channel->ring();
    quilFrameTracker copied = frames;
    uint32_t at = readPosition;
    size_t n = 0;
    while (!copied.atBoundary()) {
        const size_t step = copied.bytesToBoundaryOrHeaderEnd();
        // Not all written yet: the rest is at the write head, which no writer passes soon; the
        // next send that stops inside it takes the copy.
        if (ringAvailable(ring.pos, at) < step || n + step > rest.size()) {
            return;
        }
        const uint32_t offset = at & ring.mask;
        const size_t first = std::min<size_t>(step, ring.size - offset);
        ringCopyOut(rest.data() + n, ring.data + offset, first);
        ringCopyOut(rest.data() + n + first, ring.data, step - first);
        copied.consume(rest.data() + n, step);
        n += step;
        at += step;
    }
    // The copy went on without a lock: bytes the writer overwrote meanwhile are not kept.
    if (ringStillHolds(channel->ring(), readPosition)) {
        restLength = n;
    }
}

runnable::timeSliceResult protocol_larkspan2Client::sendRestOfMessage() {
    throwIfSendTimedOut();
    const uint32_t before = readPosition;
    const bool tookBytes =
        sendRun(rest.data() + restSent, static_cast<uint32_t>(restLength - restSent), readPosition);
    restSent += readPosition - before;
    if (restSent < restLength) {
        return waitAfterSend(tookBytes);
    }
    restLength = 0;
    restSent = 0;
    if (debugOn()) {
        logDebug("sendRestOfMessage finished the message the stream overwrote");
    }
    return runAgain(); // lapped, between two messages: a fresh start position
}

runnable::timeSliceResult protocol_larkspan2Client::state_Stream() {
    publishReadPosition();
    streamData::ringBuffer_t ring = channel->ring();
    ringReadSpan span = ringReadable(ring, readPosition);
    if (span.lapped) {
        if (!frames.atBoundary()) {
            if (restLength == 0) {
                throwRestOverwritten();
            }
            return sendRestOfMessage();
        }
        resetReadPtr();
        ring = channel->ring();
        span = ringReadable(ring, readPosition);
    }
    restLength = 0; // the ring still holds what comes next
    const uint32_t available = std::min(span.lapped ? 0u : span.length, listenerMaxSendRun);
    if (available == 0) {
        return waitForStreamData();
    }
    throwIfSendTimedOut();
    throwUnlessAMessageStartsAt(span.data);
    noteMetadataInForce();
    const uint32_t from = readPosition;
    const bool nearLap = ringNearLap(ring, from);
    const bool tookBytes = sendRun(span.data, available, readPosition);
    // A reader this far behind may have been overtaken during the send: the bytes it sent may
    // be torn, and the player could not find its way in them again.
    if (nearLap && readPosition != from && !ringStillHolds(channel->ring(), from)) {
        throwRestOverwritten();
    }
    keepRestOfMessage();
    return waitAfterRingSend(tookBytes, readPosition == ring.pos);
}

runnable::timeSliceResult protocol_larkspan2Client::waitForStreamData() {
    return waitForRingData();
}

// The backup file is looked at once each time the source goes, between two messages only. A
// title in force ends with the source: the player is told, as a v1 player is by its next block.
bool protocol_larkspan2Client::startBackupIfSourceGone() {
    if (!backup.startIfSourceGone(*stream, frames.atBoundary())) {
        return false;
    }
    state = &protocol_larkspan2Client::state_SendBackupFile;
    if (!quilChannel().metadataAt(readPosition).empty()) {
        const std::vector<unsigned char>& noTitle = noTitleMessages(quil20);
        queueSend(noTitle.data(), noTitle.size(), &protocol_larkspan2Client::state_SendBackupFile);
    }
    return true;
}

// One run of a file from offset, at most limit bytes; paced when a pacer is given. A file carries
// no metadata: the span of the metadata in force ends.
runnable::timeSliceResult protocol_larkspan2Client::sendFileMessages(const shared_bytes& data,
                                                                     uint32_t& offset,
                                                                     uint32_t limit,
                                                                     sendPacer* pacer) {
    if (!currentMetadata.empty()) {
        logW3C();
        currentMetadata.clear();
    }
    return sendFileRun(data, offset, limit, pacer);
}

// The file's messages go out as the ring's do, tracked for their boundaries.
bool protocol_larkspan2Client::sendFileBytes(const unsigned char* data, uint32_t n,
                                             uint32_t& offset) {
    return sendRun(data, n, offset);
}

runnable::timeSliceResult protocol_larkspan2Client::state_SendIntroFile() {
    throwIfSendTimedOut();
    if (fileBytesLeft(introData, introOffset) == 0) {
        introData = noFileBytes();
        returnToRing(std::nullopt);
        return runAgain();
    }
    return sendFileMessages(introData, introOffset, listenerMaxSendRun, nullptr);
}

// The backup file loops, sent at the stream's rate, until a source is back; the message being
// sent is finished first (unpaced), so the live stream starts between two messages.
runnable::timeSliceResult protocol_larkspan2Client::state_SendBackupFile() {
    throwIfSendTimedOut();
    if (stream->sourceAttached()) {
        if (frames.atBoundary()) {
            backup.sourceBack();
            returnToRing(readPosition);
            return runAgain();
        }
        return sendFileMessages(backup.data, backup.offset,
                                static_cast<uint32_t>(frames.bytesToBoundaryOrHeaderEnd()),
                                nullptr);
    }
    if (fileBytesLeft(backup.data, backup.offset) == 0) {
        if (!backup.reload(*stream)) {
            returnToRing(readPosition);
        }
        return runAgain();
    }
    return sendFileMessages(backup.data, backup.offset, listenerMaxSendRun, &backup.pacer);
}
