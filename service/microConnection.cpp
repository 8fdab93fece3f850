// The protocol sniffer. Network thread. Decision after each byte, in this order: the line
// limit; one 0x03 byte on an RTMP port; one complete Quillon message (0x5A, flags, 16-bit type,
// 16-bit payload length, payload, 0x00); the end of the first line ("GET" for the HTTP front
// door, anything else a v1 source's password line). A protocol the port's mask lacks closes the
// connection without a message.
#include "service/microConnection.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/connectionIO.h"
#include "service/protocolFactory.h"
#include "service/protocolMask.h"
#include "service/serviceClock.h"
#include "service/threadedRunner.h"

#include <cerrno>
#include <sys/socket.h>

namespace {
constexpr unsigned char rtmpVersionByte = 0x03;
constexpr unsigned char quillonSyncByte = 0x5A;
constexpr unsigned quillonHeaderSize = 6;    // sync, flags, type, payload length
constexpr unsigned quillonFrameOverhead = 7; // the header and the trailing zero byte
constexpr unsigned quillon21LoginType = 0x1009;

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
    }
    return "unknown";
}

microConnection::microConnection(int socket_, const std::string& hostName_,
                                 const std::string& address_, int port_, int protocolMask_)
    : hostName(hostName_), address(address_), port(port_), socket(socket_),
      lastActivity(serviceNow()), logPrefix(srcLogString(address_, port_)),
      protocolMask(protocolMask_) {}

microConnection::~microConnection() {
    socketOps::closeTCPSocket(socket);
}

runnable::timeSliceResult microConnection::timeSlice() {
    const long limit = globalConfig.getAutoDumpSourceTime(1);
    const unsigned long maxLine = globalConfig.maxHeaderLineSize();
    const time_t now = serviceNow();
    if (now - lastActivity >= limit) {
        throwEx<std::runtime_error>(logPrefix + " Timeout waiting for data");
    }

    timeSliceResult result;
    for (;;) {
        unsigned char byte = 0;
        const ssize_t r = ::recv(socket, &byte, 1, 0);
        if (r < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                result.readSet.insert(socket);
                result.timeout = {static_cast<time_t>(limit - (now - lastActivity)), 0};
                return result;
            }
            throwEx<std::runtime_error>(logPrefix + " Socket error while waiting for data. " +
                                        socketErrorString(error));
        }
        if (r == 0) {
            throwEx<std::runtime_error>(logPrefix + " Remote socket closed while waiting for data");
        }
        lastActivity = serviceNow();
        received.push_back(byte);
        if (received.size() > maxLine) {
            throwEx<std::runtime_error>(logPrefix + " protocol header line is too large");
        }
        if (decideAfterByte()) {
            result.done = true;
            return result;
        }
    }
}

bool microConnection::decideAfterByte() {
    if (received.size() == 1 && received[0] == rtmpVersionByte &&
        (protocolMask & PROTO_RTMP_CLIENT)) {
        handOver(protocol_t::RTMP);
        return true;
    }
    if (received.size() >= quillonHeaderSize && received[0] == quillonSyncByte &&
        bigEndian16(received, 4) + quillonFrameOverhead == received.size()) {
        if (protocolMask & PROTO_QUIL2_SOURCE) {
            handOver(protocol_t::quil2Source);
        }
        return true;
    }
    if (received.back() == '\n') {
        return decideOnLine();
    }
    return false;
}

bool microConnection::decideOnLine() {
    static const uniString::utf8 get("GET");
    if (received.compare(0, get.size(), get) == 0) {
        if (protocolMask & PROTO_ANY_HTTP) {
            handOver(protocol_t::HTTP);
        }
        return true;
    }
    if (protocolMask & PROTO_LARKSPAN_SOURCE) {
        handOver(protocol_t::larkspanSource);
    }
    return true;
}

runnable* microConnection::makeProtocolObject(protocol_t protocol, int socketToGive) {
    const protocolFactory::peer_t peer{socketToGive, hostName, address, port};
    switch (protocol) {
    case protocol_t::RTMP:
        return protocolFactory::makeRTMPClient(peer, received[0]);
    case protocol_t::quil2Source:
        return protocolFactory::makeQuil2Source(peer, received.data(), received.size(),
                                                bigEndian16(received, 2) != quillon21LoginType);
    case protocol_t::HTTP:
        return protocolFactory::makeHTTPStyle(
            peer, stringUtil::stripWhitespace(received).hideAsString(), protocolMask);
    case protocol_t::larkspanSource:
        return protocolFactory::makeLarkspanSource(peer, stringUtil::stripWhitespace(received));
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
