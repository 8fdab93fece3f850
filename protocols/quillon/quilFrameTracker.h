// quilFrameTracker: where a run of Quillon messages stands after the bytes sent so far. A Quillon
// 2 listener sends messages from the ring, the intro and the backup file in pieces of any size; it
// may switch between them, or restart after being lapped, only where one message ended, or the
// player would get a cut message. The tracker reads the frame headers as they go by and counts
// down the rest of each message. Pure; owned by one listener on its network thread.
#pragma once

#include <cstddef>
#include <cstdint>

class quilFrameTracker {
public:
    // Takes n bytes just sent, in order.
    void consume(const unsigned char* bytes, size_t n);

    // No message is begun: the next byte starts one.
    bool atBoundary() const { return m_headerHave == 0 && m_frameLeft == 0; }
    // Bytes that may still be sent before the next boundary, or the end of the header that
    // tells where it lies; 0 at a boundary.
    size_t bytesToBoundaryOrHeaderEnd() const;

private:
    static constexpr size_t headerSize = 6;

    unsigned char m_header[headerSize] = {};
    size_t m_headerHave = 0;
    size_t m_frameLeft = 0; // of the payload and trailer of the message begun
};
