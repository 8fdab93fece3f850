// headReader: reads the head of a request or an answer (lines that end in "\n", up to an empty
// line) from a non-blocking socket. Bytes are received into a buffer in pieces and the lines are
// split from it; what arrives after the last line taken stays buffered for the caller's next
// state (a source's first audio bytes, an answer's body).
//
// A head is bounded three ways, whatever a peer sends: each line by maxheaderlinesize, the whole
// head by maxHeadBytes, and its time by the read time limit counted from the head's start (the
// connection's start for a request), so a peer trickling bytes cannot hold a connection open.
// The caller counts the lines against maxheaderlinecount.
//
// Belongs to one connection object on one network thread; no lock.
#pragma once

#include "foundation/uniString.h"
#include "service/runner/serviceClock.h"

#include <cstddef>
#include <vector>

class headReader {
public:
    // The most bytes a whole head may hold, line ends included; a head of that size is far
    // beyond what players, encoders and directory servers send, and it bounds what thousands of
    // connections still reading their heads hold in memory.
    static constexpr size_t maxHeadBytes = 32768;
    // One receive takes at most this much (a buffer on the network thread's stack).
    static constexpr size_t readPieceBytes = 8192;

    // Starts a new head (on the same connection: buffered bytes stay) whose last byte must
    // arrive within the read time limit counted from startTime, on the steady service clock.
    void startHead(serviceSteadyTime startTime);
    // The same from a wall-clock second: as many whole seconds before the present moment as
    // the wall clock has moved on since (the moment within that second is not known).
    void startHead(long wallSecond);

    // Takes the next complete line (its "\n", and a "\r" before it, included) into line and
    // returns 0; else returns the seconds the caller may wait on the socket before calling
    // again. Throws std::runtime_error with the prefix and the texts of the line reader: a
    // time-out (" Timeout waiting for data"), the peer's close, a socket error, and a line or
    // a head that is too large (" protocol header line is too large").
    long getLine(int socket, uniString::utf8& line, const uniString::utf8& prefix);

    // Bytes received after the last line taken.
    size_t buffered() const { return m_buffer.size() - m_start; }
    // Moves up to max of them into out; returns how many.
    size_t take(unsigned char* out, size_t max);
    // Forgets what is buffered (the connection changed).
    void clear();

private:
    // True when a whole line is buffered; its length (line end included) in length.
    bool completeLine(size_t& length);
    // Receives one piece into the buffer: false when the socket would block.
    bool receivePiece(int socket, const uniString::utf8& prefix);

    std::vector<unsigned char> m_buffer;
    size_t m_start = 0;   // first byte not yet taken
    size_t m_scanned = 0; // bytes after m_start known to hold no "\n"
    size_t m_headBytes = 0;
    serviceSteadyTime m_headStart;
};
