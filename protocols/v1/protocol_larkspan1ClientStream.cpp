// The v1 listener's streaming: intro file, ring buffer to socket with ICY metadata blocks at
// every metaint audio bytes, and the backup file, paced at the stream's rate, while no source
// feeds the stream. This is a hot path: in steady state it must not allocate, log above debug
// or throw (but for the end of the connection), and it takes no lock beyond the stream's own
// inside its calls. Audio goes from the ring memory to the socket without a copy, one run of at
// most listenerMaxSendRun bytes and one send per slice (a sendmsg when the metadata block due
// inside the run goes with it). Runs on the listener's network thread.
#include "protocols/v1/protocol_larkspan1Client.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "protocols/listenerFileBytes.h"
#include "protocols/listenerSend.h"
#include "protocols/listenerWakeUp.h"
#include "service/runner/serviceClock.h"
#include "service/stream/icyMetadataBlock.h"
#include "service/stream/streamData.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

// What intro and backup files carry as their title, built once.
const std::shared_ptr<const streamData::kx1MetadataEntry>& fileTitle() {
    static const std::shared_ptr<const streamData::kx1MetadataEntry> entry = [] {
        auto e = std::make_shared<streamData::kx1MetadataEntry>();
        e->info.metadata = "StreamTitle='';";
        icyMetadataBlock::build(e->info.metadata, e->icyBlock);
        return e;
    }();
    return entry;
}

const unsigned char nothingNewBlock = 0; // the block of an unchanged title

bool debugOn() {
    return globalConfig.larkspan1ClientDebug();
}

} // namespace

uint32_t protocol_larkspan1Client::resetReadPtr() {
    takeStartPosition();
    return channel->writePosition() - readPosition;
}

void protocol_larkspan1Client::loadIntroFile() {
    introData = stream->getIntroFile().kx1Data();
    introOffset = 0;
}

bool protocol_larkspan1Client::metadataDue() const {
    return wantsMetadata && bytesSinceMetadata == metaint;
}

// The block is the entry's own (shared by every listener of the stream) when its text differs
// from the last one sent; else the single byte 0. Only a new entry needs the texts compared.
protocol_larkspan1Client::icyBlock_t protocol_larkspan1Client::icyBlockFor(
    const std::shared_ptr<const streamData::kx1MetadataEntry>& entry) const {
    if (entry && entry != metadataEntry && entry->info.metadata != currentMetadata) {
        return {entry->icyBlock.data(), entry->icyBlock.size()};
    }
    return {&nothingNewBlock, 1};
}

// A changed text ends the W3C span of the former one. The entry is kept, which keeps its block
// alive while it goes out.
void protocol_larkspan1Client::noteICYMetadataSent(
    std::shared_ptr<const streamData::kx1MetadataEntry> entry) {
    if (entry != metadataEntry) {
        const uniString::utf8 none;
        const uniString::utf8& text = entry ? entry->info.metadata : none;
        if (text != currentMetadata) {
            if (!currentMetadata.empty()) {
                logW3C();
            }
            currentMetadata = text;
        }
        metadataEntry = std::move(entry);
    }
    bytesSinceMetadata = 0;
}

void protocol_larkspan1Client::sendICYMetadata(
    std::shared_ptr<const streamData::kx1MetadataEntry> entry) {
    const icyBlock_t block = icyBlockFor(entry);
    noteICYMetadataSent(std::move(entry));
    queueSend(block.data, block.size, nextState);
}

void protocol_larkspan1Client::countAudio(uint32_t n, uint32_t& position) {
    countSent(n);
    bytesSinceMetadata += n;
    position += n;
}

bool protocol_larkspan1Client::sendAudio(const unsigned char* data, uint32_t n, uint32_t& position,
                                         uint32_t& sent) {
    sent = static_cast<uint32_t>(sendNow(data, n));
    if (sent == 0) {
        return false;
    }
    countAudio(sent, position);
    return true;
}

bool protocol_larkspan1Client::sendAudioAcrossBlock(const unsigned char* data, uint32_t toBoundary,
                                                    uint32_t after, uint32_t& position,
                                                    uint32_t& sent) {
    sent = 0;
    std::shared_ptr<const streamData::kx1MetadataEntry> entry =
        stream->getKx1MetadataEntry(position + toBoundary);
    const icyBlock_t block = icyBlockFor(entry);
    iovec parts[3] = {{const_cast<unsigned char*>(data), toBoundary},
                      {const_cast<unsigned char*>(block.data), block.size},
                      {const_cast<unsigned char*>(data + toBoundary), after}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    const ssize_t r = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (!listenerSendTookBytes(r, logPrefix)) {
        return false;
    }
    const size_t took = static_cast<size_t>(r);
    sent = static_cast<uint32_t>(std::min<size_t>(took, toBoundary));
    countAudio(sent, position);
    if (took <= toBoundary) {
        return true;
    }
    // The block (or its first bytes) went out: the interval starts again behind it.
    noteICYMetadataSent(std::move(entry));
    const size_t blockSent = std::min(took - toBoundary, block.size);
    if (blockSent < block.size) {
        queueSend(block.data + blockSent, block.size - blockSent,
                  &protocol_larkspan1Client::state_Stream);
        return true;
    }
    const uint32_t second = static_cast<uint32_t>(took - toBoundary - block.size);
    countAudio(second, position);
    sent += second;
    return true;
}

runnable::timeSliceResult protocol_larkspan1Client::state_InitiateStream() {
    if (debugOn()) {
        logDebug("state_InitiateStream");
    }
    bytesSinceMetadata = 0;
    bindRing(stream->kx1Channel());
    resetReadPtr();
    loadIntroFile();
    state = introData->empty() ? &protocol_larkspan1Client::state_Stream
                               : &protocol_larkspan1Client::state_SendIntroFile;
    resetW3CSpan();
    return runAgain();
}

// With metadata a run may cross one boundary (or start or end on it), at most an interval
// beyond it: the audio, the block due there and the audio after it go out in one send, so a
// listener that asked for titles needs no more sends than one that did not. A boundary where
// the run ends is crossed too: its block is due once the run's audio is out (but for a point
// whose title the feeder has still to store).
protocol_larkspan1Client::icyRun_t protocol_larkspan1Client::runOf(uint32_t readable) const {
    icyRun_t run;
    run.length = std::min(readable, listenerMaxSendRun);
    run.toBoundary = run.length;
    run.crossesBoundary = false;
    if (wantsMetadata) {
        const uint32_t toBoundary = metaint - bytesSinceMetadata;
        run.crossesBoundary =
            toBoundary < run.length ||
            (toBoundary == run.length && !stream->kx1TitleMayComeAt(readPosition + toBoundary));
        run.toBoundary = std::min(run.length, toBoundary);
        run.length = std::min(run.length, run.toBoundary + metaint);
    }
    return run;
}

bool protocol_larkspan1Client::sendRun(const unsigned char* data, const icyRun_t& run,
                                       uint32_t& sent) {
    if (run.crossesBoundary) {
        return sendAudioAcrossBlock(data, run.toBoundary, run.length - run.toBoundary, readPosition,
                                    sent);
    }
    return sendAudio(data, run.length, readPosition, sent);
}

runnable::timeSliceResult protocol_larkspan1Client::state_Stream() {
    // Caught up (the usual case of a pass that woke for another runnable): nothing was written
    // beyond the position, which the write position alone tells, without the ring lock.
    if (channel->writePosition() == readPosition) {
        return sendDueBlockOrWait();
    }

    streamData::ringBuffer_t ring;
    const ringReadSpan span = readableAt(ring);
    const icyRun_t run = runOf(span.lapped ? 0u : span.length);
    if (run.length == 0) {
        return sendDueBlockOrWait();
    }
    throwIfSendTimedOut();
    const uint32_t from = readPosition;
    const bool nearLap = ringNearLap(ring, from);
    uint32_t sent = 0;
    const bool tookBytes = sendRun(span.data, run, sent);
    // A reader this far behind may have been overtaken by the writer during the send; it
    // starts again from a fresh position rather than go on from overwritten bytes.
    if (nearLap && !ringStillHolds(channel->ring(), from)) {
        resetReadPtr();
        return waitAfterSend(tookBytes);
    }
    if (state != &protocol_larkspan1Client::state_Stream) {
        return waitAfterSend(tookBytes); // the rest of the block is queued
    }
    const bool tookAll = sent == span.length && run.length == span.length;
    // Everything went out up to a boundary (the run reached a second one): its block goes out
    // now, not with the next write.
    if (tookAll && metadataDue()) {
        return sendDueBlockOrWait();
    }
    return waitAfterRingSend(tookBytes, tookAll);
}

// Nothing to send but, when due, the block at the position: it goes out alone, at once, unless
// the feeder has still to store the title of that point (it comes with the next write).
runnable::timeSliceResult protocol_larkspan1Client::sendDueBlockOrWait() {
    if (!metadataDue() || stream->kx1TitleMayComeAt(readPosition)) {
        return waitForStreamData();
    }
    nextState = &protocol_larkspan1Client::state_Stream;
    sendICYMetadata(stream->getKx1MetadataEntry(readPosition));
    return waitToWrite();
}

runnable::timeSliceResult protocol_larkspan1Client::waitForStreamData() {
    return waitForRingData();
}

bool protocol_larkspan1Client::startBackupIfSourceGone() {
    if (!backup.startIfSourceGone(*stream)) {
        return false;
    }
    state = &protocol_larkspan1Client::state_SendBackupFile;
    return true;
}

// The common step of the file states: the metadata block when one is due (the file carries no
// title, so an empty one; then back to comeBack), else one run of the file from offset, cut to
// the metadata interval.
runnable::timeSliceResult protocol_larkspan1Client::sendFileBlockOrRun(
    const streamDataTypes::specialFileData::shared_bytes& data, uint32_t& offset, state_t comeBack,
    sendPacer* pacer) {
    if (metadataDue()) {
        nextState = comeBack;
        sendICYMetadata(fileTitle());
        return waitToWrite();
    }
    const uint32_t limit = wantsMetadata ? metaint - bytesSinceMetadata : listenerMaxSendRun;
    return sendFileRun(data, offset, limit, pacer);
}

// File bytes count as audio: the metadata interval runs on through them.
bool protocol_larkspan1Client::sendFileBytes(const unsigned char* data, uint32_t n,
                                             uint32_t& offset) {
    uint32_t sent = 0;
    return sendAudio(data, n, offset, sent);
}

runnable::timeSliceResult protocol_larkspan1Client::state_SendIntroFile() {
    if (fileBytesLeft(introData, introOffset) == 0) {
        introData = noFileBytes();
        returnToRing(std::nullopt);
        return runAgain();
    }
    return sendFileBlockOrRun(introData, introOffset,
                              &protocol_larkspan1Client::state_SendIntroFile);
}

runnable::timeSliceResult protocol_larkspan1Client::state_SendBackupFile() {
    if (stream->sourceAttached()) {
        backup.sourceBack();
        returnToRing(readPosition);
        return runAgain();
    }
    if (fileBytesLeft(backup.data, backup.offset) == 0) {
        if (!backup.reload(*stream)) {
            returnToRing(readPosition);
        }
        return runAgain();
    }
    return sendFileBlockOrRun(backup.data, backup.offset,
                              &protocol_larkspan1Client::state_SendBackupFile, &backup.pacer);
}
