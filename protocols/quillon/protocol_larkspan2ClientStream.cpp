// The Quillon 2 listener's streaming: the metadata in force, the intro file, the ring's audio
// framed as messages and the backup file while no source feeds the stream. This is a hot path:
// in steady state it must not allocate, log above debug or throw (but for the end of the
// connection), and it takes no lock beyond the stream's own inside its calls (the in-band queue's
// only for an item not seen before). The framer plans whole messages: headers and trailers made
// here, payloads straight from the ring memory, in-band messages from the stream's queue, at most
// listenerMaxSendRun bytes in one sendmsg() per slice.
//
// The player must get whole messages: the listener switches between ring and files, and starts
// again after being lapped, only where a message ended (quilFrameTracker). A send that stops
// inside a message copies the rest of it (at most one message) out of the ring at once and
// finishes it from that copy. Only a send torn by the writer passing it while it ran, or a rest
// overwritten before it was copied, closes the listener.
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
    framer.startAt(readPosition, stream->quilForm());
    readPosition = framer.position();
    const uint32_t amount = channel->writePosition() - readPosition;
    if (debugOn()) {
        logDebug("resetReadPtr readPtr=" + std::to_string(readPosition) +
                 " amt=" + std::to_string(amount));
    }
    return amount;
}

// After the intro the ring is met as a new listener meets it; back from the backup file, the
// in-band messages not yet sent still go out.
void protocol_larkspan2Client::backToRing(std::optional<uint32_t> leftAt) {
    returnToRing(leftAt);
    if (leftAt) {
        framer.returnTo(readPosition, stream->quilForm());
    } else {
        framer.startAt(readPosition, stream->quilForm());
    }
    readPosition = framer.position();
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
    if (stream->quilForm().metadataIs(form, readPosition, currentMetadata)) {
        return;
    }
    logW3C();
    currentMetadata = stream->quilForm().metadataAt(form, readPosition);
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

uint32_t protocol_larkspan2Client::sendPlan(const quilFramer::plan_t& plan) {
    const uint32_t sent = static_cast<uint32_t>(sendGatherNow(plan.pieces, plan.pieceCount));
    uint32_t left = sent;
    for (unsigned i = 0; i < plan.pieceCount && left != 0; ++i) {
        const uint32_t n = std::min(left, static_cast<uint32_t>(plan.pieces[i].iov_len));
        frames.consume(static_cast<const unsigned char*>(plan.pieces[i].iov_base), n);
        left -= n;
    }
    if (sent != 0) {
        countSent(sent);
    }
    return sent;
}

runnable::timeSliceResult protocol_larkspan2Client::state_InitiateStream() {
    if (debugOn()) {
        logDebug("state_InitiateStream");
    }
    bindRing(stream->kx1Channel());
    resetReadPtr();
    cachedMetadata = stream->quilForm().metadataAt(form, readPosition);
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

// The copy is at most one message and its in-band neighbours; the bytes copied from the ring are
// checked afterwards, since the writer may pass them meanwhile. Room for it is let go once the
// message is finished: a listener that keeps up holds no copy.
void protocol_larkspan2Client::keepRestOfMessage(const quilFramer::plan_t& plan, uint32_t sent,
                                                 uint32_t cutEnd, uint32_t ringFrom) {
    rest.resize(cutEnd - sent);
    quilFramer::copyRange(plan, sent, cutEnd, rest.data());
    if (!ringStillHolds(channel->ring(), ringFrom)) {
        throwRestOverwritten();
    }
    restSent = 0;
}

runnable::timeSliceResult protocol_larkspan2Client::sendRestOfMessage() {
    throwIfSendTimedOut();
    uint32_t sentNow = 0;
    const bool tookBytes =
        sendRun(rest.data() + restSent, static_cast<uint32_t>(rest.size() - restSent), sentNow);
    restSent += sentNow;
    if (restSent < rest.size()) {
        return waitAfterSend(tookBytes);
    }
    restSent = 0;
    std::vector<unsigned char>().swap(rest);
    return runAgain();
}

runnable::timeSliceResult protocol_larkspan2Client::state_Stream() {
    if (restSent < rest.size()) {
        return sendRestOfMessage();
    }
    // One plan for every listener of the thread: it points into the ring and the in-band items
    // it holds until it is cleared after the send.
    thread_local quilFramer::plan_t plan;
    publishReadPosition();
    streamData::ringBuffer_t ring = channel->ring();
    framer.plan(ring, stream->quilForm(), listenerMaxSendRun, plan);
    if (plan.lapped) {
        resetReadPtr();
        ring = channel->ring();
        framer.plan(ring, stream->quilForm(), listenerMaxSendRun, plan);
        if (plan.lapped) {
            plan.clear();
            return runAgain();
        }
    }
    if (plan.bytes == 0) {
        framer.commit(plan, 0); // what it stepped over (another flavour's items, no-message writes)
        readPosition = framer.position();
        const bool nothingMore = plan.caughtUp || plan.messageCount == 0;
        const uint32_t seen = plan.seen;
        const uint64_t inBandSeen = plan.inBandSeen;
        plan.clear();
        return nothingMore ? waitForStreamData(seen, inBandSeen) : runAgain();
    }
    throwIfSendTimedOut();
    noteMetadataInForce();
    const uint32_t from = plan.firstRingByte(readPosition);
    const bool nearLap = ringNearLap(ring, from);
    const uint32_t sent = sendPlan(plan);
    // A reader this far behind may have been overtaken during the send: the bytes it sent may
    // be torn, and the player could not find its way in them again.
    if (nearLap && sent != 0 && !ringStillHolds(channel->ring(), from)) {
        plan.clear();
        throwRestOverwritten();
    }
    const uint32_t cutEnd = framer.commit(plan, sent);
    readPosition = framer.position();
    if (cutEnd != sent) {
        try {
            keepRestOfMessage(plan, sent, cutEnd, from);
        } catch (...) {
            plan.clear();
            throw;
        }
    }
    const bool tookAll = plan.caughtUp && cutEnd == plan.bytes && sent == plan.bytes;
    const uint32_t seen = plan.seen;
    const uint64_t inBandSeen = plan.inBandSeen;
    plan.clear();
    if (!rest.empty() || !tookAll) {
        return waitAfterSend(sent != 0);
    }
    return lookAgainIfInBandCame(waitAfterRingSend(sent != 0, true, seen), inBandSeen);
}

runnable::timeSliceResult protocol_larkspan2Client::waitForStreamData(uint32_t seen,
                                                                      uint64_t inBandSeen) {
    return lookAgainIfInBandCame(waitForRingData(seen), inBandSeen);
}

// An in-band item added after the plan counted them woke nobody when the listener had not yet
// joined the list: it looks again.
runnable::timeSliceResult protocol_larkspan2Client::lookAgainIfInBandCame(timeSliceResult wait,
                                                                          uint64_t inBandSeen) {
    if (stream->quilForm().inBandCount() == inBandSeen) {
        return wait;
    }
    channel->unscheduleWakeUp(wakeUpHandle());
    return runAgain();
}

// The backup file is looked at once each time the source goes, between two messages only. A
// title in force ends with the source: the player is told, as a v1 player is by its next block.
bool protocol_larkspan2Client::startBackupIfSourceGone() {
    if (!backup.startIfSourceGone(*stream, frames.atBoundary())) {
        return false;
    }
    state = &protocol_larkspan2Client::state_SendBackupFile;
    if (!stream->quilForm().metadataAt(form, readPosition).empty()) {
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
        backToRing(std::nullopt);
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
            backToRing(readPosition);
            return runAgain();
        }
        return sendFileMessages(backup.data, backup.offset,
                                static_cast<uint32_t>(frames.bytesToBoundaryOrHeaderEnd()),
                                nullptr);
    }
    if (fileBytesLeft(backup.data, backup.offset) == 0) {
        if (!backup.reload(*stream)) {
            backToRing(readPosition);
        }
        return runAgain();
    }
    return sendFileMessages(backup.data, backup.offset, listenerMaxSendRun, &backup.pacer);
}
