// Sending on non-blocking sockets: the buffered send of the HTTP framework and the timed send
// of every protocol state machine, with the socket error text they share. Called from the
// network threads on their own sockets; the caller gives the send time-out.
#include "foundation/socketOps.h"

#include "foundation/throwEx.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <sys/socket.h>

namespace {

bool wouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

} // namespace

std::string socketErrorString(int error) {
    return "err=" + socketOps::errMsg(error) + "(" + std::to_string(error) + ")";
}

namespace socketOps {

bool sendBufferedData(tSOCKET s, sendBuffer_t& buffer) {
    size_t const size = buffer.data.size();
    while (buffer.sent < size) {
        ssize_t const r = ::send(s, &buffer.data[buffer.sent], size - buffer.sent, MSG_NOSIGNAL);
        if (r > 0) {
            buffer.sent += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            throwEx<std::runtime_error>("Connection closed by peer");
        }
        int const e = errCode();
        if (wouldBlock(e)) {
            return false;
        }
        throwEx<std::runtime_error>("Socket error " + std::to_string(e));
    }
    return true;
}

} // namespace socketOps

template <typename T>
long sendDataBuffer(int socket, T const*& data, unsigned long& length, long& lastProgress,
                    long limit, uniString::utf8 const& logPrefix, time_t (*clock)()) {
    static_assert(sizeof(T) == 1, "lengths count bytes");
    // Nothing to send is complete, not a closed peer (send() of 0 bytes returns 0).
    if (length == 0) {
        return 0;
    }
    auto const read = [clock] { return static_cast<long>(clock ? clock() : ::time(nullptr)); };
    long const now = read();
    if (now - lastProgress >= limit) {
        throwEx<std::runtime_error>(logPrefix + " Timeout waiting to send data");
    }
    for (;;) {
        ssize_t const r = ::send(socket, data, length, MSG_NOSIGNAL);
        if (r == 0) {
            throwEx<std::runtime_error>(logPrefix + " Remote socket closed while sending data");
        }
        if (r < 0) {
            int const e = socketOps::errCode();
            if (wouldBlock(e)) {
                // now is the call's start, so the check above keeps this positive; bytes sent
                // during the call moved lastProgress on (possibly past now, when the clock
                // turned a second meanwhile) and leave the whole limit, never more.
                return std::min(limit, limit - (now - lastProgress));
            }
            throwEx<std::runtime_error>(logPrefix + " Socket error while waiting to send data. " +
                                        socketErrorString(e));
        }
        if (static_cast<unsigned long>(r) > length) {
            throwEx<std::runtime_error>(logPrefix +
                                        " Impossible socket error. Sent more than requested.");
        }
        length -= static_cast<unsigned long>(r);
        data += r;
        lastProgress = read();
        if (length == 0) {
            return 0;
        }
    }
}

template long sendDataBuffer<unsigned char>(int socket, unsigned char const*& data,
                                            unsigned long& length, long& lastProgress, long limit,
                                            uniString::utf8 const& logPrefix, time_t (*clock)());
