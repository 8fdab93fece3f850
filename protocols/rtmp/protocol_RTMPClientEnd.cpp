// The end of an RTMP play. While it plays, the listener reads what the player sends each slice:
// acknowledgements, pings and other commands are passed over; deleteStream or closeStream ends
// the play (no audio follows; the listener leaves the statistics); the player's hang-up ends
// the listener at once. When the stream dies (its source kicked, a format change, the
// shutdown) the player is told before the close: User Control Stream EOF and onStatus
// NetStream.Play.Stop, then the listener closes its side and gives the player a moment to close
// its own, so that the player ends on the status rather than on a failed write. Runs on the
// listener's network thread.
#include "protocols/rtmp/protocol_RTMPClient.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/throwEx.h"
#include "protocols/listenerSend.h"
#include "protocols/rtmp/AMFEncoding.h"
#include "protocols/rtmp/rtmpReplies.h"
#include "service/runner/connectionIO.h"
#include "service/stream/streamData.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>

namespace {

constexpr int controlChunkStreamId = 2;
constexpr int controlMessageStreamId = 0;

} // namespace

runnable::timeSliceResult protocol_RTMPClient::runState() {
    try {
        const state_t current = state;
        return (this->*current)();
    } catch (const listenerHangUp& hangUp) {
        return hungUp(hangUp);
    }
}

runnable::timeSliceResult protocol_RTMPClient::timeSlice() {
    if (endAnnounced) {
        return runState();
    }
    if (!framer) {
        return listenerStates::timeSlice();
    }
    try {
        if (readAfterPlay()) {
            if (globalConfig.logClients()) {
                logInfo(logPrefix + " RTMP play ended by the player");
            }
            return finished();
        }
    } catch (const listenerHangUp& hangUp) {
        return hungUp(hangUp);
    }
    if (stream && stream->isDead()) {
        // Bytes of a message already begun go out first: the announcement follows them whole.
        return state == &protocol_RTMPClient::state_Send ? runState() : announceEnd();
    }
    timeSliceResult result = listenerStates::timeSlice();
    if (!result.done) {
        result.readSet.insert(socket);
    }
    return result;
}

// The bytes are read into one buffer for every listener of the thread; the listener keeps only
// those of a message not yet whole (mostly none).
bool protocol_RTMPClient::readAfterPlay() {
    thread_local std::vector<unsigned char> buffer(inboundBufferSize);
    const int size = std::max(inboundAfterPlay, fillCount);
    std::copy_n(inbound.data(), fillCount, buffer.data());
    int fill = fillCount;
    const auto keep = [&] {
        inbound.assign(buffer.begin(), buffer.begin() + fill);
        if (fill == 0) {
            std::vector<unsigned char>().swap(inbound);
        }
        fillCount = fill;
    };
    for (;;) {
        while (fill < size) {
            const ssize_t r =
                ::recv(socket, buffer.data() + fill, static_cast<size_t>(size - fill), 0);
            const afterReceive next = judgeReceive<listenerHangUp>(r, logPrefix);
            if (next == afterReceive::wait) {
                break;
            }
            if (next == afterReceive::use) {
                fill += static_cast<int>(r);
            }
        }
        message m;
        int consumed = 0;
        const bool whole =
            chunks.parseChunks(buffer.data(), fill, consumed, chunkSize, m.payload, m.typeId,
                               m.chunkStreamId, m.messageStreamId, logPrefix);
        if (consumed > 0) {
            std::memmove(buffer.data(), buffer.data() + consumed,
                         static_cast<size_t>(fill - consumed));
            fill -= consumed;
        }
        if (!whole) {
            if (fill == size) {
                throwEx<std::runtime_error>(logPrefix + " inbound data buffer exceeded");
            }
            keep();
            return false;
        }
        if (m.typeId != rtmpMessageType::amf0Command) {
            continue;
        }
        AMFEncoding command(AMF0_ENCODING);
        command.loadFromBitstream(m.payload.data(), static_cast<int>(m.payload.size()), logPrefix);
        const AMFVal& name = command.getValue(0);
        if (name.amf0Marker() == AMF0_STRING &&
            (name.getString() == "deleteStream" || name.getString() == "closeStream")) {
            keep();
            return true;
        }
    }
}

runnable::timeSliceResult protocol_RTMPClient::announceEnd() {
    debugState("announceEnd");
    endAnnounced = true;
    sendBuf.clear();
    const uint32_t time = framer->nextTimestamp();
    const std::vector<unsigned char> eof = rtmpReplies::streamEOFPayload();
    sendMessageBytes(rtmpMessageType::userControl, time, chunkSize, eof.data(), eof.size(), sendBuf,
                     controlChunkStreamId, controlMessageStreamId);
    const std::vector<unsigned char> stop =
        rtmpReplies::playStatus(rtmpReplies::playStop, "status", "Stopped playing.", logPrefix);
    sendMessageBytes(rtmpMessageType::amf0Command, time, chunkSize, stop.data(), stop.size(),
                     sendBuf, playChunkStreamId, playMessageStreamId);
    return sendBuffer(&protocol_RTMPClient::state_WaitForPeerClose);
}

// The player closes once it has read the status; what it sends meanwhile is passed over.
runnable::timeSliceResult protocol_RTMPClient::state_WaitForPeerClose() {
    if (!closingOwnSide) {
        closingOwnSide = true;
        sinceEndAnnounced.renew();
        ::shutdown(socket, SHUT_WR);
    }
    const serviceSteadyTime now = serviceSteadyNow();
    if (sinceEndAnnounced.reached(endGraceSeconds, now)) {
        return finished();
    }
    unsigned char discard[512];
    for (;;) {
        const ssize_t r = ::recv(socket, discard, sizeof(discard), 0);
        const int error = errno;
        if (r > 0 || (r < 0 && error == EINTR)) {
            continue;
        }
        if (r < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            return waitUntilReadable(socket, sinceEndAnnounced.left(endGraceSeconds, now));
        }
        return finished(); // closed by the player, or reset
    }
}
