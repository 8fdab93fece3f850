// The RTMP listener's audio: the stream's v1 ring (raw MP3 or ADTS AAC) copied into the framer
// from the usual start position, whole frames sent as audio messages, woken by the stream's
// writes (gathered like the other listeners'); the backup file while no source feeds the stream
// and the media file instead of the stream, both paced by the audio's own duration. This is a
// hot path: in steady state it must not allocate (the framer and the send buffer keep their
// room), log above debug or throw (but for the end of the connection), and it takes no lock
// beyond the stream's own inside its calls. Runs on the listener's network thread.
#include "protocols/rtmp/protocol_RTMPClient.h"

#include "config/config.h"
#include "foundation/throwEx.h"
#include "protocols/listenerFileBytes.h"
#include "protocols/listenerWakeUp.h"
#include "protocols/rtmp/rtmpMediaFile.h"
#include "protocols/v1/icyProtocolText.h"
#include "service/stream/streamData.h"
#include "service/stream/streamRing.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

// A file's pace counts milliseconds of audio a second.
constexpr uint32_t audioMillisecondsPerSecond = 1000;
// What a paced step waits for at least: about two frames of audio.
constexpr uint64_t pacedRunMilliseconds = 50;
// The bytes one read of the media file takes: the listeners share its read position, so each
// takes little at a time.
constexpr size_t mediaFileReadBytes = 4096;

} // namespace

void protocol_RTMPClient::resetReadPtr() {
    readPosition = channel->startPosition();
    framer->jump();
}

// Where the listener left the stream for the backup file, or at the returning source's first
// write; the frames begin afresh there.
void protocol_RTMPClient::backToLiveStream() {
    returnToRing(readPosition);
    framer->jump();
}

// A changed title ends the W3C span of the former one.
void protocol_RTMPClient::noteTitle() {
    const time_t now = serviceNow();
    if (now == titleCheckedAt) {
        return;
    }
    titleCheckedAt = now;
    if (!globalConfig.w3cEnable()) {
        return;
    }
    const std::shared_ptr<const streamData::kx1MetadataEntry> entry =
        stream->getKx1MetadataEntry(readPosition);
    const uniString::utf8 title =
        entry ? icyProtocolText::kx1MetadataToTitle(entry->info.metadata) : uniString::utf8();
    if (title == currentTitle) {
        return;
    }
    if (!currentTitle.empty()) {
        logW3C();
    }
    currentTitle = title;
}

runnable::timeSliceResult protocol_RTMPClient::state_InitiateStream() {
    debugState("state_InitiateStream");
    bindRing(stream->kx1Channel());
    resetReadPtr();
    resetW3CSpan();
    state = &protocol_RTMPClient::state_Stream;
    return runAgain();
}

bool protocol_RTMPClient::takeFromRing() {
    streamData::ringBuffer_t ring;
    const ringReadSpan span = readableAt(ring);
    if (span.lapped) {
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(span.length, framer->room()));
    if (n == 0) {
        return true;
    }
    ringCopyOut(framer->tail(), span.data, n);
    // The copy went on without a lock: bytes the writer overwrote meanwhile are not taken.
    if (!ringStillHolds(channel->ring(), readPosition)) {
        resetReadPtr();
        return false;
    }
    framer->took(n);
    readPosition += n;
    return true;
}

// The frames before the one RTMP cannot carry are dropped with it: the play ends here.
bool protocol_RTMPClient::stoppedAtUncarried(timeSliceResult& result) {
    if (framer->uncarried().codec == rtmpAudioFrames::codec_t::none) {
        return false;
    }
    result = refuseUncarried(framer->uncarried(), framer->nextTimestamp());
    return true;
}

bool protocol_RTMPClient::sendAudioMessages(state_t comeBack) {
    const size_t took = sendNow(sendBuf.data(), sendBuf.size());
    if (took == 0) {
        queueSend(sendBuf.data(), sendBuf.size(), comeBack);
        return false;
    }
    countSent(static_cast<uint32_t>(sendBuf.size()));
    if (took < sendBuf.size()) {
        queueSend(sendBuf.data() + took, sendBuf.size() - took, comeBack);
    }
    return true;
}

runnable::timeSliceResult protocol_RTMPClient::state_Stream() {
    noteTitle();
    // The framer takes a run of the ring; its whole frames go out, the rest waits behind them.
    sendBuf.clear();
    framer->emit(sendBuf, maxAudioRun, false);
    while (sendBuf.empty() && channel->writePosition() != readPosition &&
           framer->uncarried().codec == rtmpAudioFrames::codec_t::none) {
        if (!takeFromRing()) {
            return runAgain();
        }
        framer->emit(sendBuf, maxAudioRun, false);
    }
    timeSliceResult refused;
    if (stoppedAtUncarried(refused)) {
        return refused;
    }
    if (sendBuf.empty()) {
        return waitForRingData();
    }
    throwIfSendTimedOut();
    const bool tookBytes = sendAudioMessages(&protocol_RTMPClient::state_Stream);
    if (state != &protocol_RTMPClient::state_Stream) {
        return waitAfterSend(tookBytes); // the rest is queued
    }
    const bool caughtUp = sendBuf.size() < maxAudioRun && channel->writePosition() == readPosition;
    return waitAfterRingSend(tookBytes, caughtUp);
}

bool protocol_RTMPClient::startBackupIfSourceGone() {
    if (!backup.startIfSourceGone(*stream)) {
        return false;
    }
    framer->jump();
    filePacer.start(audioMillisecondsPerSecond, sendPacer::clock::now());
    state = &protocol_RTMPClient::state_SendBackupFile;
    return true;
}

// The audio the pace allows now goes out as whole frames; with none allowed or none whole, the
// wait until the next run is due (woken early by the stream's next write when wakeOnStream:
// the source's return).
runnable::timeSliceResult protocol_RTMPClient::sendPacedFrames(bool atEnd, state_t comeBack,
                                                               bool wakeOnStream) {
    const sendPacer::clock::time_point now = sendPacer::clock::now();
    sendBuf.clear();
    const uint64_t before = framer->audioMilliseconds();
    if (filePacer.due(pacedRunMilliseconds, now)) {
        framer->emit(sendBuf, maxAudioRun, atEnd, before + filePacer.allowance(now));
        filePacer.sent(framer->audioMilliseconds() - before);
    }
    timeSliceResult refused;
    if (stoppedAtUncarried(refused)) {
        return refused;
    }
    if (sendBuf.empty()) {
        const std::chrono::microseconds wait = filePacer.untilDue(pacedRunMilliseconds, now);
        if (wakeOnStream) {
            return sleepPaced(wait);
        }
        return watchingForHangUp(sleepFor(wait));
    }
    throwIfSendTimedOut();
    return waitAfterSend(sendAudioMessages(comeBack));
}

runnable::timeSliceResult protocol_RTMPClient::state_SendBackupFile() {
    if (stream->sourceAttached()) {
        backup.sourceBack();
        backToLiveStream();
        return runAgain();
    }
    const uint32_t left = fileBytesLeft(backup.data, backup.offset);
    if (left == 0 && framer->empty()) {
        // The whole file went out: again from its start, which does not follow its end.
        framer->jump();
        if (!backup.reload(*stream)) {
            backToLiveStream();
        }
        return runAgain();
    }
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, framer->room()));
    std::copy_n(backup.data->data() + backup.offset, n, framer->tail());
    framer->took(n);
    backup.offset += n;
    return sendPacedFrames(fileBytesLeft(backup.data, backup.offset) == 0,
                           &protocol_RTMPClient::state_SendBackupFile, true);
}

runnable::timeSliceResult protocol_RTMPClient::state_InitiateMediaFile() {
    debugState("state_InitiateMediaFile");
    rtmpMediaFile::reopen(globalConfig.RTMPMediaFile());
    mediaFileOpened = true;
    filePacer.start(audioMillisecondsPerSecond, sendPacer::clock::now());
    resetW3CSpan();
    state = &protocol_RTMPClient::state_SendAudio;
    return runAgain();
}

// The shared media file: the bytes this listener reads go through its framer; once the file
// has ended (or none is open) and the frames held have gone out, the connection ends.
runnable::timeSliceResult protocol_RTMPClient::state_SendAudio() {
    if (!mediaFileEnded && framer->room() >= mediaFileReadBytes) {
        const size_t n = rtmpMediaFile::read(framer->tail(), mediaFileReadBytes);
        framer->took(n);
        mediaFileEnded = n == 0;
    }
    if (mediaFileEnded && framer->empty()) {
        throwEx<std::runtime_error>(logPrefix + " Test done!");
    }
    return sendPacedFrames(mediaFileEnded, &protocol_RTMPClient::state_SendAudio, false);
}
