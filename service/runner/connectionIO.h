// The log prefixes and non-blocking read and send steps that every protocol class shares.
// Called from the network threads on the caller's own socket; they keep no state: progress lives
// in the caller's variables, passed again on the next call.
//
// Every read or send step returns 0 when its data is complete, else the seconds the caller may
// still wait on the socket before calling again; failures throw std::runtime_error with the
// caller's prefix in front of a fixed text. Every byte moved renews lastTime, so the limit
// applies to silence, not to the total time.
#pragma once

#include "foundation/throwEx.h"
#include "foundation/uniString.h"

#include <cerrno>
#include <stdexcept>
#include <sys/types.h>
#include <vector>

uniString::utf8 addrPortString(const uniString::utf8& address, int port);
// "[SRC address:port]" and "[SRC address:port sid=id]": sources and unknown protocols.
uniString::utf8 srcLogString(const uniString::utf8& address, int port);
uniString::utf8 srcLogString(const uniString::utf8& address, int port, unsigned long streamID);
// "[DST address:port]" and "[DST address:port sid=id]": listeners, HTTP and administration.
uniString::utf8 dstLogString(const uniString::utf8& address, int port);
uniString::utf8 dstLogString(const uniString::utf8& address, int port, unsigned long streamID);

// The silence limit of the read steps: stream 1's source time limit (seconds).
long readTimeLimit();

// The failure of a receive that gave r, with the error it left: the prefix, then
// " Remote socket closed while waiting for " + awaited when r is 0 (the peer closed), else
// " Socket error while waiting for " + awaited + ". " + socketErrorString(error).
uniString::utf8 receiveFailureText(ssize_t r, int error, const uniString::utf8& prefix,
                                   const char* awaited);

// What a read loop does after one recv() gave r: call again when interrupted, return while
// nothing waits, or use the r bytes taken. The peer's close or a socket error throws E with
// receiveFailureText; awaited names what the loop waits for ("data", "stream data").
enum class afterReceive { retry, wait, use };
template <typename E = std::runtime_error>
afterReceive judgeReceive(ssize_t r, const uniString::utf8& prefix, const char* awaited = "data") {
    const int error = errno; // first, before anything can change it
    if (r > 0) {
        return afterReceive::use;
    }
    if (r < 0 && error == EINTR) {
        return afterReceive::retry;
    }
    if (r < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        return afterReceive::wait;
    }
    throwEx<E>(receiveFailureText(r, error, prefix, awaited));
}

// Receives at most wanted bytes onto the end of buffer, which keeps exactly what came (an
// interrupted receive is made again): true when bytes came, false while none wait. Failures
// throw as judgeReceive's. receive(data, size) makes the receive call and returns its result.
template <typename Receive>
bool receiveOnto(std::vector<unsigned char>& buffer, unsigned long wanted, Receive receive,
                 const uniString::utf8& prefix) {
    const size_t have = buffer.size();
    for (;;) {
        buffer.resize(have + wanted);
        const ssize_t r = receive(buffer.data() + have, wanted);
        const afterReceive next = judgeReceive(r, prefix);
        buffer.resize(next == afterReceive::use ? have + static_cast<size_t>(r) : have);
        if (next != afterReceive::retry) {
            return next == afterReceive::use;
        }
    }
}

// Sends as much of data as the socket takes (global autodumpsourcetime limit).
long sendDataBuffer(int socket, const unsigned char*& data, unsigned long& length, long& lastTime,
                    const uniString::utf8& prefix);

// Appends bytes to line until it ends in "\n" (the line end stays in line); fails past
// maxheaderlinesize bytes.
long getHTTPStyleHeaderLine(int socket, uniString::utf8& line, long& lastTime,
                            const uniString::utf8& prefix);
long getHTTPStyleHeaderLine(int socket, std::vector<unsigned char>& line, long& lastTime,
                            const uniString::utf8& prefix);

// Receives remaining bytes into buffer + offset; the caller adds what remaining lost to offset.
long getSocketData(int socket, unsigned char* buffer, unsigned long offset,
                   unsigned long& remaining, long& lastTime, const uniString::utf8& prefix);

// Receives until data holds exactly wantedSize bytes.
long getProtocolDataPacket(int socket, std::vector<unsigned char>& data,
                           const unsigned long& wantedSize, long& lastTime,
                           const uniString::utf8& prefix);
