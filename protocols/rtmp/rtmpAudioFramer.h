// rtmpAudioFramer: turns the audio bytes an RTMP listener plays (the stream's ring, its backup
// file, the media file) into RTMP audio messages, one whole frame each: every whole frame found
// at the front of the bytes it is given (rtmpAudioFrames) becomes one message cut into chunks
// for the socket; the bytes of a frame not yet whole are left to be given again with more
// behind them, so that a listener playing from memory that keeps its bytes (the ring, a file
// loaded whole) holds no copy of them. For bytes that cannot be read again (the shared media
// file) it holds them itself: copied in behind what is held, the rest kept for the next turn.
// An AAC stream's sequence header goes out before its first frame and again whenever the
// AudioSpecificConfig changes. Each message carries the audio clock: the base the listener set
// plus the audio's own duration before that frame. The first message on the chunk stream has a
// full header, the others the delta from the one before, so no timestamp ever needs the
// extended field (which players read differently on continuation chunks).
//
// Part of one listener; its network thread only. No socket, no clock.
#pragma once

#include "protocols/rtmp/rtmpAudioFrames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class rtmpAudioFramer {
public:
    // What it holds at most: a whole frame of the longest kind and a run of the bytes behind it.
    // Also what a caller should give consume at once for it to find the longest frame.
    static constexpr size_t heldBytes = 16384;

    // The messages go out on these streams, in chunks of chunkSize; timeBase is the timestamp
    // of the first frame.
    rtmpAudioFramer(int chunkStreamId, int messageStreamId, int chunkSize, uint32_t timeBase);

    // Appends a message for every whole frame at the front of data (n bytes), as emit does;
    // returns the bytes taken: the frames sent and the bytes before them that are no frame.
    // What is left has to come again, with more behind it, in the next call.
    size_t consume(const unsigned char* data, size_t n, std::vector<unsigned char>& out,
                   size_t maxOut, bool atEnd, uint64_t until = UINT64_MAX);

    // The held bytes (room for them is made at the first tail()): how many bytes it can take
    // now, and where they go; took(n) counts the n copied there.
    size_t room() const { return heldBytes - held; }
    unsigned char* tail();
    void took(size_t n) { held += n; }

    // What comes next does not follow what was taken (another position of the ring, a file):
    // the bytes held are dropped and the next frame has to prove itself.
    void jump();

    // Appends a message for every whole frame held (consume over them), until out holds maxOut
    // bytes or more and, for a paced sender, while the frame begins before until on the audio
    // clock; atEnd: nothing follows (a file's end), so a last frame needs no header behind it.
    // Bytes that are no frame are dropped. A frame FLV cannot carry (MPEG layers I and II) stops it
    // for good: uncarried() then names it. Returns the number of frames sent.
    size_t emit(std::vector<unsigned char>& out, size_t maxOut, bool atEnd,
                uint64_t until = UINT64_MAX);
    bool empty() const { return held == 0; }

    // The first whole frame of data, without taking it: false when none is whole yet.
    static bool firstFrame(const unsigned char* data, size_t n, rtmpAudioFrames::frameInfo_t& info);
    // The frame that stopped emit, when one did (codec none otherwise).
    const rtmpAudioFrames::frameInfo_t& uncarried() const { return stoppedAt; }

    // The audio sent so far, in milliseconds; the timestamp the next frame gets.
    uint64_t audioMilliseconds() const { return clock.milliseconds(); }
    uint32_t nextTimestamp() const;

private:
    void appendMessage(std::vector<unsigned char>& out, const unsigned char* payload,
                       size_t length);
    void appendSequenceHeaderIfNew(std::vector<unsigned char>& out,
                                   const rtmpAudioFrames::frameInfo_t& info);
    void appendFrame(std::vector<unsigned char>& out, const unsigned char* frame,
                     const rtmpAudioFrames::frameInfo_t& info);

    int chunkStreamId;
    int messageStreamId;
    int chunkSize;
    uint32_t timeBase;
    std::vector<unsigned char> bytes; // heldBytes long once used; the first held are taken
    size_t held = 0;
    rtmpAudioFrames::frameInfo_t previous;
    bool follows = false; // the bytes held begin right behind previous
    bool configSent = false;
    std::array<unsigned char, 2> config{};
    rtmpAudioFrames::audioClock clock;
    bool sentOne = false;
    uint32_t lastTimestamp = 0;
    rtmpAudioFrames::frameInfo_t stoppedAt;
    uint64_t framesSent = 0;
};
