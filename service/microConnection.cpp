// The protocol sniffer. Network thread. Decision after each byte, in this order: the line
// limit; one 0x03 byte on an RTMP port; one complete Quillon message (0x5A, flags, 16-bit type,
// 16-bit payload length, payload, 0x00); the end of the first line ("GET" for the HTTP front
// door, another HTTP request line an HTTP error, anything else a v1 source's password line).
// Bytes that begin 0x5A 0x00 are a Quillon frame read to its announced end: no line ends inside
// it. A protocol the port's mask lacks closes the connection without a message.
#include "service/microConnection.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/httpMethodRefusal.h"
#include "service/httpRequestLine.h"
#include "service/protocolFactory.h"
#include "service/protocolMask.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/runner/threadedRunner.h"
#include "service/stream/quilMessage.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace {
constexpr unsigned char rtmpVersionByte = 0x03;
// One look into the socket takes at most this much (on the network thread's stack).
constexpr size_t peekBytes = 4096;

unsigned bigEndian16(const uniString::utf8& bytes, size_t at) {
    return (static_cast<unsigned>(bytes[at]) << 8) | bytes[at + 1];
}
} // namespace

const char* microConnection::protocolName(protocol_t protocol) {
    switch (protocol) {
    case protocol_t::RTMP:
        return "RTMP";
    case protocol_t::quil2Source:
        return "Quillon 2 source";
    case protocol_t::HTTP:
        return "HTTP";
    case protocol_t::larkspanSource:
        return "v1 source";
    case protocol_t::otherHTTPMethod:
        return "HTTP method other than GET";
    }
    return "unknown";
}

microConnection::microConnection(int socket_, const std::string& hostName_,
                                 const std::string& address_, int port_, int protocolMask_)
    : hostName(hostName_), address(address_), port(port_), socket(socket_),
      connectedAt(serviceNow()), acceptedAt(serviceSteadyNow()),
      logPrefix(srcLogString(address_, port_)), protocolMask(protocolMask_) {}

microConnection::~microConnection() {
    socketOps::closeTCPSocket(socket);
}

// The bytes are looked at with MSG_PEEK and only those up to the deciding byte are taken, so the
// rest stays in the socket for the protocol object; two system calls a wake-up, not one a byte.
// The first line must be complete within the read limit counted from the accept, however slowly
// its bytes come.
runnable::timeSliceResult microConnection::timeSlice() {
    const long limit = globalConfig.getAutoDumpSourceTime(1);
    const size_t maxLine = globalConfig.maxHeaderLineSize();
    // Measured on the steady clock below the second, as the sources measure their silence.
    const auto left = std::chrono::seconds(limit) - (serviceSteadyNow() - acceptedAt);
    if (left.count() <= 0) {
        throwEx<std::runtime_error>(logPrefix + " Timeout waiting for data");
    }
    for (;;) {
        unsigned char bytes[peekBytes];
        const size_t want = std::min(sizeof(bytes), maxLine + 1 - received.size());
        const ssize_t r = ::recv(socket, bytes, want, MSG_PEEK);
        if (r == 0 && received.empty()) {
            // A connect that sends nothing (a health check, a port probe) is no failure.
            logInfoLimited(logPrefix + " Connection closed before it sent anything");
            timeSliceResult result;
            result.done = true;
            return result;
        }
        const afterReceive next = judgeReceive(r, logPrefix);
        if (next == afterReceive::retry) {
            continue;
        }
        if (next == afterReceive::wait) {
            return waitUntilReadable(socket, std::chrono::ceil<std::chrono::microseconds>(left));
        }
        decision_t decision = decision_t::undecided;
        protocol_t protocol = protocol_t::HTTP;
        if (takeUntilDecided(bytes, static_cast<size_t>(r), decision, protocol)) {
            if (decision == decision_t::handOver) {
                handOver(protocol);
            }
            timeSliceResult result;
            result.done = true;
            return result;
        }
    }
}

bool microConnection::takeUntilDecided(const unsigned char* bytes, size_t count,
                                       decision_t& decision, protocol_t& protocol) {
    const size_t maxLine = globalConfig.maxHeaderLineSize();
    size_t used = 0;
    while (used < count && decision == decision_t::undecided) {
        received.push_back(bytes[used++]);
        if (received.size() > maxLine) {
            throwEx<std::runtime_error>(logPrefix + " protocol header line is too large");
        }
        decision = decideAfterByte(protocol);
    }
    // The peeked bytes are in the socket: taking them cannot block or come short.
    unsigned char discard[peekBytes];
    while (used > 0) {
        const ssize_t r = ::recv(socket, discard, used, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            throwEx<std::runtime_error>(logPrefix + " Socket error while waiting for data. " +
                                        socketErrorString(errno));
        }
        used -= static_cast<size_t>(r);
    }
    return decision != decision_t::undecided;
}

bool microConnection::readingQuillonFrame() const {
    return received.size() >= 2 && received[0] == quilSyncByte && received[1] == 0x00;
}

microConnection::decision_t microConnection::decideAfterByte(protocol_t& protocol) const {
    if (received.size() == 1 && received[0] == rtmpVersionByte &&
        (protocolMask & PROTO_RTMP_CLIENT)) {
        protocol = protocol_t::RTMP;
        return decision_t::handOver;
    }
    if (received.size() >= quilFrameHeaderSize && received[0] == quilSyncByte) {
        const size_t frameSize = bigEndian16(received, 4) + quilFrameOverhead;
        if (frameSize == received.size()) {
            protocol = protocol_t::quil2Source;
            return (protocolMask & PROTO_QUIL2_SOURCE) ? decision_t::handOver : decision_t::refuse;
        }
        if (readingQuillonFrame() && frameSize > globalConfig.maxHeaderLineSize()) {
            throwEx<std::runtime_error>(logPrefix + " protocol header line is too large");
        }
    }
    // The header of a Quillon frame (its flags byte is zero, which no password line holds)
    // carries binary lengths: a line feed in it, or in its payload, ends no line.
    if (received.back() == '\n' && !readingQuillonFrame()) {
        return decideOnLine(protocol);
    }
    return decision_t::undecided;
}

microConnection::decision_t microConnection::decideOnLine(protocol_t& protocol) const {
    static const uniString::utf8 get("GET");
    if (received.compare(0, get.size(), get) == 0) {
        protocol = protocol_t::HTTP;
        return (protocolMask & PROTO_ANY_HTTP) ? decision_t::handOver : decision_t::refuse;
    }
    // Another HTTP method is no password: it is answered as HTTP wherever the line would
    // have been taken, so that an encoder learns what the server speaks.
    uniString::utf8 method;
    if (httpRequestLine::parse(stringUtil::stripWhitespace(received), method)) {
        protocol = protocol_t::otherHTTPMethod;
        return (protocolMask & (PROTO_ANY_HTTP | PROTO_LARKSPAN_SOURCE)) ? decision_t::handOver
                                                                         : decision_t::refuse;
    }
    protocol = protocol_t::larkspanSource;
    return (protocolMask & PROTO_LARKSPAN_SOURCE) ? decision_t::handOver : decision_t::refuse;
}

runnable* microConnection::makeProtocolObject(protocol_t protocol, int socketToGive) {
    const protocolFactory::peer_t peer{socketToGive, hostName,    address,
                                       port,         connectedAt, acceptedAt};
    switch (protocol) {
    case protocol_t::RTMP:
        return protocolFactory::makeRTMPClient(peer, received[0]);
    case protocol_t::quil2Source:
        return protocolFactory::makeQuil2Source(peer, received.data(), received.size(),
                                                bigEndian16(received, 2) !=
                                                    quilType(quilMessageType::cipherRequest));
    case protocol_t::HTTP:
        return protocolFactory::makeHTTPStyle(
            peer, stringUtil::stripWhitespace(received).hideAsString(), protocolMask);
    case protocol_t::larkspanSource:
        return protocolFactory::makeLarkspanSource(peer, stringUtil::stripWhitespace(received));
    case protocol_t::otherHTTPMethod: {
        uniString::utf8 method;
        httpRequestLine::parse(stringUtil::stripWhitespace(received), method);
        return new httpMethodRefusal(socketToGive, address, port, method, acceptedAt);
    }
    }
    return nullptr;
}

void microConnection::handOver(protocol_t protocol) {
    runnable* object = makeProtocolObject(protocol, socket);
    if (!object) {
        if (globalConfig.microServerDebug()) {
            logDebug(logPrefix + " No handler for " + protocolName(protocol) +
                     " connections in this server, closing connection");
        }
        return; // the destructor closes the socket
    }
    socket = -1; // the protocol object owns it now
    if (!threadedRunner::scheduleRunnable(object)) {
        delete object;
    }
}
