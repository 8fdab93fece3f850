// The Quillon 2 listener's attaching, replies and end, on its shell (listenerSession). The
// exchange:
//   player -> "GET <stream path> HTTP/1.x" and header lines (read by the front door)
//   server -> the flavour's "HTTP/1.1 200 OK" head with the Quillon- lines, then Quillon
//             messages; or "HTTP/1.1 404 Not Found", "HTTP/1.1 503 Server limit reached" or a 302
//             to the stream's backup server
// Runs on the listener's network thread. Streaming is protocol_larkspan2ClientStream.cpp.
#include "protocols/quillon/protocol_larkspan2Client.h"

#include "config/config.h"
#include "protocols/headerLine.h"
#include "protocols/quillon/quil2ListenerText.h"
#include "protocols/v1/icyProtocolText.h"
#include "service/cannedResponses.h"

namespace {

bool debugOn() {
    return globalConfig.larkspan2ClientDebug();
}

// The two flavours say the same but for their word; the closing line has two blanks before
// "[Bytes: ".
const listenerKind_t quillon21Kind{
    "protocol_larkspan2Client",      " Larkspan 2", "  ", MSG_HTTP_404, MSG_HTTP_503,
    &icyProtocolText::redirectReply, &debugOn,
};
const listenerKind_t quillon20Kind{
    "protocol_larkspan2Client",      " Quillon", "  ", MSG_HTTP_404, MSG_HTTP_503,
    &icyProtocolText::redirectReply, &debugOn,
};

} // namespace

protocol_larkspan2Client::protocol_larkspan2Client(int socket_, const uniString::utf8& host,
                                                   const uniString::utf8& address, int port,
                                                   const HTTPRequestInfo& request_, bool quil20_)
    : listenerStates(socket_, host, address, port, request_.header("user-agent"),
                     quil20_ ? quillon20Kind : quillon21Kind,
                     &protocol_larkspan2Client::state_AttachToStream),
      quil20(quil20_), form(quil20_ ? streamQuilForm::form20 : streamQuilForm::form21),
      framer(form), request(request_) {}

protocol_larkspan2Client::~protocol_larkspan2Client() {
    endSession();
}

uniString::utf8 protocol_larkspan2Client::w3cTitle() const {
    return quil2ListenerText::documentTitle(quil2ListenerText::metadataDocument(currentMetadata),
                                            quil20);
}

// Before streaming began the listener joined no list.
void protocol_larkspan2Client::leaveWakeUpList(streamData&) {
    if (channel) {
        channel->unscheduleWakeUp(wakeUpHandle());
    }
}

void protocol_larkspan2Client::buildOKReply() {
    quil2ListenerText::okReplyFields_t fields;
    fields.isPublic = publicToThisListener();
    fields.streamID = streamID;
    fields.avgBitrate = stream->streamAvgBitrate();
    fields.maxBitrate = stream->streamMaxBitrate();
    fields.name = stream->streamName();
    fields.genre = stream->streamGenre();
    fields.url = stream->streamURL();
    fields.maxMessage = stream->streamMaxQuilPayloadSize();
    fields.classType = stream->streamQuilDataType();
    okReply = quil20 ? quil2ListenerText::okReply20(fields) : quil2ListenerText::okReply21(fields);
}

runnable::timeSliceResult protocol_larkspan2Client::state_AttachToStream() {
    debugLine("state_AttachToStream");
    if (!attachFor(request)) {
        return replyRefusal();
    }
    buildOKReply();
    debugLine(logPrefix + " sending [" + headerLine::redactedForLog(okReply) + "]");
    return reply(okReply, &protocol_larkspan2Client::state_InitiateStream);
}
