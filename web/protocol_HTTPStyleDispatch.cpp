// The front door's decision once the header is read: parse the request line, apply the access
// rules (ban and reserved-IP lists, reserved-only mode, relays, stream savers), then answer a
// built-in path or move the socket into a listener or the administration object. Runs once per
// connection on the front door's network thread; the list look-ups lock inside.
#include "web/protocol_HTTPStyle.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "protocols/headerLine.h"
#include "protocols/requestAccessLists.h"
#include "protocols/streamPath.h"
#include "protocols/v1/protocol_larkspan1Client.h"
#include "service/cannedResponses.h"
#include "service/protocolMask.h"
#include "service/runner/threadedRunner.h"
#include "web/builtinAnswers.h"
#include "web/frontDoorHandOver.h"
#include "web/protocol_admincgi.h"

#include <climits>

namespace {

bool contains(const uniString::utf8& text, const char* word) {
    return text.find(uniString::utf8(word)) != uniString::utf8::npos;
}

} // namespace

void protocol_HTTPStyle::logHeaderFields(uniString::utf8& hostHeader) const {
    const bool debug = globalConfig.httpStyleDebug();
    for (const auto& field : request.headers) {
        if (debug) {
            logDebug(logPrefix + " http header [" + headerLine::redactedForLog(field.first) + ":" +
                     headerLine::valueForLog(field.first, field.second) + "]");
        }
        if (field.first == "host") {
            hostHeader = uniString::utf8(field.second.substr(0, field.second.find(':')));
        }
    }
}

// The "sid" parameter as atoi reads it (absent gives 0); false for a number beyond int, which
// names no stream and is refused rather than wrapped into another stream's number.
bool protocol_HTTPStyle::readSid(int& sid) const {
    const auto found = request.queryParams.find(uniString::utf8("sid"));
    long long number = 0;
    if (found != request.queryParams.end() &&
        !stringUtil::readLeadingNumber(found->second, INT_MIN, INT_MAX, number)) {
        return false;
    }
    sid = static_cast<int>(number);
    return true;
}

void protocol_HTTPStyle::sendForbidden(timeSliceResult& result) {
    sendMessageAndClose(uniString::utf8(builtinAnswers::forbiddenAnswer), result);
}

// The ban and reserved-IP lists are those of requestAccessLists (list 0, the sid's, the stream
// the path resolves to): a reserved address passes the ban and reserved-only rules. The
// reserved-only and relay rules are those of the sid's stream and of the stream the path
// resolves to, so that naming a stream by its path ("/stream/2", its configured path) or by its
// sid meets the same rules.
bool protocol_HTTPStyle::refusedByAccessRules(int streamNumber, timeSliceResult& result) {
    const unsigned long pathStream = streamOfPath();
    const requestAccessLists_t lists = requestAccessLists(request, pathStream);
    const unsigned long streamKey = static_cast<unsigned long>(streamNumber);
    const bool banned = bannedInAnyList(peerAddr, lists);
    const bool reserved = reservedInAnyList(peerAddr, lists);
    const bool ripOnly = globalConfig.effective_stream_ripOnly(streamKey) ||
                         (pathStream != 0 && globalConfig.effective_stream_ripOnly(pathStream));
    if ((ripOnly || banned) && !reserved) {
        logInfoLimited(
            "[" + peerAddr + "] " +
            (ripOnly ? "IP not in rip list. Disconnecting" : "IP in ban list. Disconnecting"));
        sendForbidden(result);
        return true;
    }
    const bool allowRelay =
        globalConfig.effective_stream_allowRelay(streamKey) &&
        (pathStream == 0 || globalConfig.effective_stream_allowRelay(pathStream));
    const uniString::utf8 agent = stringUtil::toLower(
        mapGet<uniString::utf8>(request.headers, uniString::utf8("user-agent"), ""));
    if (isUserAgentRelay(agent) && !allowRelay) {
        logInfoLimited(logPrefix + " Relay not allowed");
        sendForbidden(result);
        return true;
    }
    if (contains(agent, "rip") || contains(agent, "copy")) {
        logInfoLimited(logPrefix + " Stream savers not allowed");
        sendForbidden(result);
        return true;
    }
    return false;
}

unsigned long protocol_HTTPStyle::streamOfPath() const {
    if (protocolMask & PROTO_HTTP_PAGES) {
        const uniString::utf8& path = request.path;
        if (path == "/favicon.ico" || path == "/admin.cgi" ||
            frontDoorHandOver::findBuiltinPath(path) != nullptr) {
            return 0;
        }
    }
    return streamFromPath(request.path, globalConfig.getStreamConfigs()).streamID;
}

bool protocol_HTTPStyle::answerBuiltinPath(int sid, int streamNumber,
                                           const uniString::utf8& streamPath,
                                           const uniString::utf8& hostHeader,
                                           timeSliceResult& result) {
    if (request.path == "/admin.cgi") {
        handOverSocketTo(new protocol_admincgi(socket, peerHost, peerAddr, peerPort, request));
        result.done = true;
        return true;
    }
    const frontDoorHandOver::builtinPath_t* row = frontDoorHandOver::findBuiltinPath(request.path);
    if (row == nullptr) {
        return false;
    }
    const frontDoorHandOver::builtinRequest_t context{sid, streamNumber, streamPath, hostHeader};
    sendMessageAndClose(frontDoorHandOver::builtinAnswer(*row, context), result);
    return true;
}

void protocol_HTTPStyle::handOverSocketTo(runnable* object) {
    socket = -1; // the object owns the connection now
    if (!threadedRunner::scheduleRunnable(object)) {
        delete object; // no network thread takes work any more (shutdown): it closes
    }
}

runnable::timeSliceResult protocol_HTTPStyle::handOverStreamRequest() {
    timeSliceResult result;
    result.done = true;
    const uniString::utf8 agent = stringUtil::toLower(
        mapGet<uniString::utf8>(request.headers, uniString::utf8("user-agent"), ""));
    const bool v1Allowed = (protocolMask & PROTO_LARKSPAN1_CLIENT) != 0;
    const bool quil2Allowed = (protocolMask & PROTO_LARKSPAN2_CLIENT) != 0;
    const bool quil2 = (contains(agent, "kx_rado2") && quil2Allowed) ||
                       (v1Allowed && quil2Allowed && contains(agent, "quillon/2.1"));
    if (!quil2 && !v1Allowed) {
        return result; // no listener protocol of this port takes it: closed without an answer
    }
    if (quil2) {
        runnable* listener =
            frontDoorHandOver::makeQuil2Listener(socket, peerHost, peerAddr, peerPort, request);
        if (!listener) {
            if (globalConfig.httpStyleDebug()) {
                logDebug(logPrefix + " No Quillon 2 listener is built into this server; closing");
            }
            return result;
        }
        handOverSocketTo(listener);
        return result;
    }
    handOverSocketTo(new protocol_larkspan1Client(socket, peerHost, peerAddr, peerPort, request));
    return result;
}

runnable::timeSliceResult protocol_HTTPStyle::state_DetermineAction() {
    uniString::utf8 hostHeader;
    logHeaderFields(hostHeader);
    parseRequestLine();

    timeSliceResult result;
    int sid = 0;
    if (!readSid(sid)) {
        sendMessageAndClose(uniString::utf8(MSG_HTTP_404), result);
        return result;
    }
    const int streamNumber = sid != 0 ? sid : 1;
    uniString::utf8 streamPath = "/stream/" + stringUtil::tos(streamNumber);

    if (refusedByAccessRules(streamNumber, result)) {
        return result;
    }
    const config::streamConfigs_t streams = globalConfig.getStreamConfigs();
    const auto configured = streams.find(static_cast<unsigned long>(streamNumber));
    if (streamNumber > 0 && configured != streams.end()) {
        streamPath = configured->second.path;
    }

    if (protocolMask & PROTO_HTTP_PAGES) {
        if (request.path == "/favicon.ico") {
            result.done = true;
            return result;
        }
        if (answerBuiltinPath(sid, streamNumber, streamPath, hostHeader, result)) {
            return result;
        }
    }
    return handOverStreamRequest();
}
