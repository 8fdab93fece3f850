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
    takeStartPosition();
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

// One buffer for every listener of the thread: the bytes of the ring a slice frames are copied
// there (across the ring's end), and what is not yet a whole frame stays in the ring.
unsigned char* protocol_RTMPClient::ringScratch() {
    thread_local std::vector<unsigned char> scratch(rtmpAudioFramer::heldBytes);
    return scratch.data();
}

bool protocol_RTMPClient::copyFromRing(unsigned char* to, size_t& n) {
    n = 0;
    streamData::ringBuffer_t ring;
    const ringReadSpan span = readableAt(ring);
    if (span.lapped) {
        return false;
    }
    n = std::min<size_t>(span.length, rtmpAudioFramer::heldBytes);
    ringCopyOut(to, span.data, n);
    if (n < rtmpAudioFramer::heldBytes && n != 0) {
        // The span ended at the ring's end: the bytes from its start follow.
        const ringReadSpan rest = ringReadable(ring, readPosition + static_cast<uint32_t>(n));
        if (!rest.lapped && rest.length != 0) {
            const size_t more = std::min<size_t>(rest.length, rtmpAudioFramer::heldBytes - n);
            ringCopyOut(to + n, rest.data, more);
            n += more;
        }
    }
    // The copy went on without a lock: bytes the writer overwrote meanwhile are not taken.
    if (!ringStillHolds(channel->ring(), readPosition)) {
        resetReadPtr();
        return false;
    }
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

// The messages of one turn are built in one buffer for every listener of the thread: a
// listener keeps a copy (its send buffer) only of what its socket did not take.
std::vector<unsigned char>& protocol_RTMPClient::audioRun() {
    thread_local std::vector<unsigned char> run;
    return run;
}

void protocol_RTMPClient::releaseSendBuffer() {
    if (sendBuf.capacity() != 0) {
        std::vector<unsigned char>().swap(sendBuf);
    }
}

bool protocol_RTMPClient::sendAudioMessages(const std::vector<unsigned char>& run,
                                            state_t comeBack) {
    const size_t took = sendNow(run.data(), run.size());
    if (took < run.size()) {
        sendBuf.assign(run.begin() + static_cast<long>(took), run.end());
        queueSend(sendBuf.data(), sendBuf.size(), comeBack);
    }
    if (took == 0) {
        return false;
    }
    countSent(static_cast<uint32_t>(run.size()));
    return true;
}

runnable::timeSliceResult protocol_RTMPClient::state_Stream() {
    noteTitle();
    // Runs of the ring are framed where they lie (through the thread's scratch); the read
    // position moves past the whole frames sent, a frame not yet whole waits in the ring.
    releaseSendBuffer(); // what was queued has gone
    std::vector<unsigned char>& run = audioRun();
    run.clear();
    unsigned char* const scratch = ringScratch();
    uint32_t seen = readPosition; // the ring's bytes looked at: the wait is for more than these
    while (run.size() < maxAudioRun && channel->writePosition() != readPosition &&
           framer->uncarried().codec == rtmpAudioFrames::codec_t::none) {
        size_t n = 0;
        if (!copyFromRing(scratch, n)) {
            return runAgain();
        }
        seen = readPosition + static_cast<uint32_t>(n);
        const size_t taken = framer->consume(scratch, n, run, maxAudioRun, false);
        readPosition += static_cast<uint32_t>(taken);
        if (taken == 0) {
            break; // the frame at the read position is not whole yet
        }
    }
    timeSliceResult refused;
    if (stoppedAtUncarried(refused)) {
        return refused;
    }
    const bool allSeen = seen == channel->writePosition();
    if (run.empty()) {
        return waitForRingData(seen);
    }
    throwIfSendTimedOut();
    const bool tookBytes = sendAudioMessages(run, &protocol_RTMPClient::state_Stream);
    if (state != &protocol_RTMPClient::state_Stream) {
        return waitAfterSend(tookBytes); // the rest is queued
    }
    const bool caughtUp = run.size() < maxAudioRun && allSeen;
    return waitAfterRingSend(tookBytes, caughtUp, seen);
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

// The audio the pace allows now goes out as whole frames, framed from data (n bytes, of which
// taken tells how many went) or, without data, from the bytes the framer holds; with none
// allowed or none whole, the wait until the next run is due (woken early by the stream's next
// write when wakeOnStream: the source's return).
runnable::timeSliceResult protocol_RTMPClient::sendPacedFrames(bool atEnd, state_t comeBack,
                                                               bool wakeOnStream,
                                                               const unsigned char* data, size_t n,
                                                               size_t* taken) {
    const sendPacer::clock::time_point now = sendPacer::clock::now();
    releaseSendBuffer(); // what was queued has gone
    std::vector<unsigned char>& run = audioRun();
    run.clear();
    const uint64_t before = framer->audioMilliseconds();
    if (filePacer.due(pacedRunMilliseconds, now)) {
        const uint64_t until = before + filePacer.allowance(now);
        if (data) {
            *taken = framer->consume(data, n, run, maxAudioRun, atEnd, until);
        } else {
            framer->emit(run, maxAudioRun, atEnd, until);
        }
        filePacer.sent(framer->audioMilliseconds() - before);
    }
    timeSliceResult refused;
    if (stoppedAtUncarried(refused)) {
        return refused;
    }
    if (run.empty()) {
        const std::chrono::microseconds wait = filePacer.untilDue(pacedRunMilliseconds, now);
        if (wakeOnStream) {
            return sleepPaced(wait);
        }
        return watchingForHangUp(sleepFor(wait));
    }
    throwIfSendTimedOut();
    return waitAfterSend(sendAudioMessages(run, comeBack));
}

// The backup file is framed where it lies in memory: the frames the pace allows go out and the
// offset moves past them.
runnable::timeSliceResult protocol_RTMPClient::state_SendBackupFile() {
    if (stream->sourceAttached()) {
        backup.sourceBack();
        backToLiveStream();
        return runAgain();
    }
    const uint32_t left = fileBytesLeft(backup.data, backup.offset);
    if (left == 0) {
        // The whole file went out: again from its start, which does not follow its end.
        framer->jump();
        if (!backup.reload(*stream)) {
            backToLiveStream();
        }
        return runAgain();
    }
    size_t taken = 0;
    const timeSliceResult result =
        sendPacedFrames(true, &protocol_RTMPClient::state_SendBackupFile, true,
                        backup.data->data() + backup.offset, left, &taken);
    backup.offset += static_cast<uint32_t>(taken);
    return result;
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
