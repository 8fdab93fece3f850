// The v1 listener's attaching, replies and end, on its shell (listenerSession). The exchange:
//   player -> "GET <stream path> HTTP/1.x" and header lines (read by the front door)
//   server -> "ICY 200 OK" head, then audio with a metadata block every metaint bytes when
//             the player sent "Icy-MetaData: 1"; or an ICY 401 / ICY 503 / HTTP 302 refusal
// Runs on the listener's network thread. Streaming is protocol_larkspan1ClientStream.cpp.
#include "protocols/v1/protocol_larkspan1Client.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "protocols/headerLine.h"
#include "protocols/v1/icyProtocolText.h"
#include "service/cannedResponses.h"
#include "service/stream/streamData.h"

#include <algorithm>

namespace {

constexpr uint32_t minimumMetaint = 256;

bool debugOn() {
    return globalConfig.larkspan1ClientDebug();
}

const listenerKind_t v1Kind{
    "protocol_larkspan1Client",      " Larkspan 1", " ", MSG_ICY_401, MSG_ICY_503,
    &icyProtocolText::redirectReply, &debugOn,
};

} // namespace

protocol_larkspan1Client::protocol_larkspan1Client(int socket_, const uniString::utf8& host,
                                                   const uniString::utf8& address, int port,
                                                   const HTTPRequestInfo& request_)
    : listenerStates(socket_, host, address, port, request_.header("user-agent"), v1Kind,
                     &protocol_larkspan1Client::state_AttachToStream),
      request(request_), nextState(&protocol_larkspan1Client::state_Close) {}

protocol_larkspan1Client::~protocol_larkspan1Client() {
    endSession();
}

uniString::utf8 protocol_larkspan1Client::w3cTitle() const {
    return icyProtocolText::kx1MetadataToTitle(currentMetadata);
}

void protocol_larkspan1Client::leaveWakeUpList(streamData& s) {
    s.unscheduleKx1WakeUp(wakeUpHandle());
}

void protocol_larkspan1Client::buildOKReply() {
    icyProtocolText::okReplyFields_t fields;
    fields.name = stream->streamName();
    fields.genre = stream->streamGenre();
    fields.url = stream->streamURL();
    fields.contentType = stream->streamContentType();
    fields.isPublic = publicToThisListener();
    fields.wantsMetadata = wantsMetadata;
    fields.metaint = metaint;
    fields.bitrate = stream->streamBitrate();
    okReply = icyProtocolText::okReply(fields);
}

runnable::timeSliceResult protocol_larkspan1Client::state_AttachToStream() {
    debugLine("state_AttachToStream");
    if (!attachFor(request)) {
        return replyRefusal();
    }
    wantsMetadata = mapGet<bool>(request.headers, uniString::utf8("icy-metadata"), false);
    metaint = std::max(static_cast<uint32_t>(globalConfig.metaInterval()), minimumMetaint);
    buildOKReply();
    debugLine(logPrefix + " sending [" + headerLine::redactedForLog(okReply) + "]");
    return reply(okReply, &protocol_larkspan1Client::state_InitiateStream);
}
