// rtmpAudioFramer: whole frames to audio messages. The listener's network thread.
#include "protocols/rtmp/rtmpAudioFramer.h"

#include "protocols/rtmp/rtmpChunkStream.h"
#include "protocols/rtmp/rtmpMessage.h"

#include <cstring>

using namespace rtmpAudioFrames;

namespace {

// One message's payload (the tag bytes and the frame) while it is cut into chunks: one buffer
// for every listener of the thread.
std::vector<unsigned char>& payloadScratch() {
    thread_local std::vector<unsigned char> payload;
    return payload;
}

} // namespace

rtmpAudioFramer::rtmpAudioFramer(int chunkStreamId_, int messageStreamId_, int chunkSize_,
                                 uint32_t timeBase_)
    : chunkStreamId(chunkStreamId_), messageStreamId(messageStreamId_), chunkSize(chunkSize_),
      timeBase(timeBase_) {}

// The buffer is sized once and never resized again, so a listener that only calls consume never
// allocates it. The pointer has room() bytes behind it, and took() must not be given more than
// that.
unsigned char* rtmpAudioFramer::tail() {
    if (bytes.empty()) {
        bytes.resize(heldBytes);
    }
    return bytes.data() + held;
}

// The clock, the last timestamp and the config sent all stay, so timestamps run on across the jump
// and an unchanged AAC form gets no second sequence header.
void rtmpAudioFramer::jump() {
    held = 0;
    follows = false;
}

// The cast keeps the low 32 bits, so the timestamp wraps after about 49.7 days of audio.
uint32_t rtmpAudioFramer::nextTimestamp() const {
    return timeBase + static_cast<uint32_t>(clock.milliseconds());
}

void rtmpAudioFramer::appendMessage(std::vector<unsigned char>& out, const unsigned char* data,
                                    size_t length) {
    const uint32_t timestamp = nextTimestamp();
    // Unsigned subtraction gives the right delta even across that wrap. A frame right behind its
    // sequence header gets delta 0, because the clock has not moved between them.
    if (sentOne) {
        rtmpChunkStream::messageToChunksAfter(chunkStreamId, rtmpMessageType::audio,
                                              timestamp - lastTimestamp, chunkSize, data, length,
                                              out);
    } else {
        rtmpChunkStream::messageToChunks(chunkStreamId, messageStreamId, rtmpMessageType::audio,
                                         timestamp, chunkSize, data, length, out);
        sentOne = true;
    }
    lastTimestamp = timestamp;
}

void rtmpAudioFramer::appendSequenceHeaderIfNew(std::vector<unsigned char>& out,
                                                const frameInfo_t& info) {
    const std::array<unsigned char, 2> now = audioSpecificConfig(info);
    // The flag is needed besides the comparison, since config holds zeros before the first header.
    // AAC LC (object type 2) at 44100 Hz in stereo gives 0x12 0x10.
    if (configSent && now == config) {
        return;
    }
    const std::array<unsigned char, 4> header = aacSequenceHeader(info);
    appendMessage(out, header.data(), header.size());
    config = now;
    configSent = true;
}

void rtmpAudioFramer::appendFrame(std::vector<unsigned char>& out, const unsigned char* frame,
                                  const frameInfo_t& info) {
    // One raw AAC frame a message: an ADTS frame of several raw blocks does not say where the
    // blocks part (without its CRC), so it is passed over; its time still counts.
    if (info.codec == codec_t::aac && info.rawBlocks == 1) {
        appendSequenceHeaderIfNew(out, info);
    }
    if (info.codec == codec_t::mp3 || info.rawBlocks == 1) {
        unsigned char tag[2];
        const size_t tagBytes = frameTagHeader(info, tag);
        std::vector<unsigned char>& payload = payloadScratch();
        payload.assign(tag, tag + tagBytes);
        // An ADTS header of 7 or 9 bytes is left out here; headerBytes is 0 for MP3, so its frame
        // goes out with its own header.
        payload.insert(payload.end(), frame + info.headerBytes, frame + info.frameBytes);
        appendMessage(out, payload.data(), payload.size());
    }
    // Added after the message, so that each one carries the time its frame begins: with 1152
    // samples at 48000 Hz, the next frame is stamped 24 ms later.
    clock.add(info.samples, info.sampleRate);
    ++framesSent;
}

size_t rtmpAudioFramer::consume(const unsigned char* data, size_t n,
                                std::vector<unsigned char>& out, size_t maxOut, bool atEnd,
                                uint64_t until) {
    size_t at = 0;
    // Both limits are tested before a frame, so out may end beyond maxOut by the last messages.
    // The until limit is measured without timeBase.
    while (stoppedAt.codec == codec_t::none && out.size() < maxOut &&
           clock.milliseconds() < until) {
        const found_t found = findFrame(data + at, n - at, follows ? &previous : nullptr, atEnd);
        at += found.skip;
        if (found.skip != 0) {
            // Otherwise a frame left for the next call would stand at the front there and pass as
            // the direct successor of previous.
            follows = false;
        }
        if (!found.frame) {
            break;
        }
        if (!flvCarries(found.info)) {
            // The frame itself is not taken, and since jump() leaves stoppedAt set, later calls
            // take nothing.
            stoppedAt = found.info;
            break;
        }
        appendFrame(out, data + at, found.info);
        at += found.info.frameBytes;
        previous = found.info;
        follows = true;
    }
    return at;
}

size_t rtmpAudioFramer::emit(std::vector<unsigned char>& out, size_t maxOut, bool atEnd,
                             uint64_t until) {
    if (held == 0) {
        return 0;
    }
    const uint64_t sentBefore = framesSent;
    const size_t at = consume(bytes.data(), held, out, maxOut, atEnd, until);
    // The ranges may overlap, hence memmove. With 1000 bytes held and two frames of 417 taken, the
    // last 166 move to the front.
    std::memmove(bytes.data(), bytes.data() + at, held - at);
    held -= at;
    return static_cast<size_t>(framesSent - sentBefore);
}

bool rtmpAudioFramer::firstFrame(const unsigned char* data, size_t n, frameInfo_t& info) {
    // findFrame looks through all it is given: without a frame there is none whole yet.
    const found_t found = findFrame(data, n, nullptr, false);
    if (found.frame) {
        info = found.info;
    }
    return found.frame;
}
