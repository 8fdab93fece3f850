// Log prefixes and the shared non-blocking read and send steps of the protocol classes.
// Network threads, on the caller's socket; reads the configuration getters without a lock.
#include "service/runner/connectionIO.h"

#include "config/config.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/runner/serviceClock.h"

#include <algorithm>
#include <sys/socket.h>

namespace {

// The limit itself already counts as silence: with lastTime 100 and a limit of 30, second 129
// passes and second 130 throws. A caller that gets past this check therefore has at least one
// second left.
void checkSilence(time_t now, long lastTime, long limit, const uniString::utf8& prefix) {
    if (now - lastTime >= limit) {
        throwEx<std::runtime_error>(prefix + " Timeout waiting for data");
    }
}

// One byte at a time, so that no byte after the line end is taken from the socket.
template <typename T>
long getHTTPStyleHeaderLineOf(int socket, T& line, long& lastTime, const uniString::utf8& prefix) {
    const long limit = readTimeLimit();
    const unsigned long maxLine = globalConfig.maxHeaderLineSize();
    // Taken once per call: the silence check and the returned wait both use this moment, while
    // lastTime moves on with each byte.
    const time_t now = serviceNow();
    checkSilence(now, lastTime, limit, prefix);
    for (;;) {
        unsigned char byte = 0;
        const ssize_t r = ::recv(socket, &byte, 1, 0);
        const afterReceive next = judgeReceive(r, prefix);
        if (next == afterReceive::retry) {
            continue;
        }
        if (next == afterReceive::wait) {
            // The seconds left of the silence limit: with a limit of 30, now 100 and lastTime 90,
            // the caller may wait 20. The bytes taken so far stay in the caller's line, and the
            // next call goes on from there.
            return limit - (now - lastTime);
        }
        lastTime = serviceNow();
        line.push_back(byte);
        // Checked before the line end is looked for, so the "\n" counts too: with a maximum of 10,
        // an eleventh byte throws even if it is the line end.
        if (line.size() > maxLine) {
            throwEx<std::runtime_error>(prefix + " protocol header line is too large");
        }
        if (byte == '\n') {
            return 0;
        }
    }
}

} // namespace

long readTimeLimit() {
    return globalConfig.getAutoDumpSourceTime(1);
}

uniString::utf8 receiveFailureText(ssize_t r, int error, const uniString::utf8& prefix,
                                   const char* awaited) {
    // The error number is left out here: a recv that returns 0 reports an orderly close and does
    // not set errno.
    if (r == 0) {
        return prefix + " Remote socket closed while waiting for " + awaited;
    }
    return prefix + " Socket error while waiting for " + awaited + ". " + socketErrorString(error);
}

uniString::utf8 addrPortString(const uniString::utf8& address, int port) {
    return address + ":" + stringUtil::tos(port);
}

uniString::utf8 srcLogString(const uniString::utf8& address, int port) {
    return "[SRC " + addrPortString(address, port) + "]";
}

uniString::utf8 srcLogString(const uniString::utf8& address, int port, unsigned long streamID) {
    return "[SRC " + addrPortString(address, port) + " sid=" + stringUtil::tos(streamID) + "]";
}

uniString::utf8 dstLogString(const uniString::utf8& address, int port) {
    return "[DST " + addrPortString(address, port) + "]";
}

uniString::utf8 dstLogString(const uniString::utf8& address, int port, unsigned long streamID) {
    return "[DST " + addrPortString(address, port) + " sid=" + stringUtil::tos(streamID) + "]";
}

long sendDataBuffer(int socket, const unsigned char*& data, unsigned long& length, long& lastTime,
                    const uniString::utf8& prefix) {
    // The explicit template argument and the two extra arguments select the template overload, so
    // this is not a recursion. It supplies the global time limit and the service clock.
    return sendDataBuffer<unsigned char>(socket, data, length, lastTime,
                                         globalConfig.autoDumpSourceTime(), prefix, &serviceNow);
}

long getHTTPStyleHeaderLine(int socket, uniString::utf8& line, long& lastTime,
                            const uniString::utf8& prefix) {
    return getHTTPStyleHeaderLineOf(socket, line, lastTime, prefix);
}

long getHTTPStyleHeaderLine(int socket, std::vector<unsigned char>& line, long& lastTime,
                            const uniString::utf8& prefix) {
    return getHTTPStyleHeaderLineOf(socket, line, lastTime, prefix);
}

long getSocketData(int socket, unsigned char* buffer, unsigned long offset,
                   unsigned long& remaining, long& lastTime, const uniString::utf8& prefix) {
    const long limit = readTimeLimit();
    const time_t now = serviceNow();
    // Runs before the loop, so even a call with nothing remaining throws once the silence limit is
    // reached.
    checkSilence(now, lastTime, limit, prefix);
    // offset is passed by value and does not move, so this counts what the present call has
    // stored. With offset 0 and remaining 100, a receive of 60 puts the next one at buffer + 60
    // with 40 remaining; if that would block, the caller adds 60 to its offset before calling
    // again.
    unsigned long receivedNow = 0;
    while (remaining != 0) {
        const ssize_t r = ::recv(socket, buffer + offset + receivedNow, remaining, 0);
        const afterReceive next = judgeReceive(r, prefix);
        if (next == afterReceive::retry) {
            continue;
        }
        if (next == afterReceive::wait) {
            return limit - (now - lastTime);
        }
        remaining -= static_cast<unsigned long>(r);
        receivedNow += static_cast<unsigned long>(r);
        lastTime = serviceNow();
    }
    return 0;
}

long getProtocolDataPacket(int socket, std::vector<unsigned char>& data,
                           const unsigned long& wantedSize, long& lastTime,
                           const uniString::utf8& prefix) {
    constexpr unsigned long chunkSize = 2000;
    const long limit = readTimeLimit();
    const time_t now = serviceNow();
    checkSilence(now, lastTime, limit, prefix);
    unsigned char chunk[chunkSize];
    // The condition also guards the unsigned subtraction below, which would wrap round if data
    // were already larger than wantedSize.
    while (data.size() < wantedSize) {
        // Never asks for more than is missing, so bytes of the following packet stay in the
        // socket: 5000 wanted bytes are asked for as 2000, 2000 and 1000 when each receive is
        // filled.
        const unsigned long wanted = std::min(chunkSize, wantedSize - data.size());
        const ssize_t r = ::recv(socket, chunk, wanted, 0);
        const afterReceive next = judgeReceive(r, prefix);
        if (next == afterReceive::retry) {
            continue;
        }
        if (next == afterReceive::wait) {
            return limit - (now - lastTime);
        }
        data.insert(data.end(), chunk, chunk + r);
        lastTime = serviceNow();
    }
    // The loop cannot overshoot, so this is met only when data was already larger than wantedSize
    // at the call.
    if (data.size() > wantedSize) {
        throwEx<std::runtime_error>(prefix + " protocol data packet is too large");
    }
    return 0;
}
