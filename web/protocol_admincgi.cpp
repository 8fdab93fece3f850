// The administration request: reading it, authenticating it, and running the command its
// "mode" names. Exchange with the browser (or an encoder):
//   peer -> server  the request, already read and parsed by the front door
//   server -> peer  one answer (page, XML, redirect, 401), then the connection closes
//   or, for "updinfo": nothing; the connection closes once the title is set
// Runs on the network thread that owns the object; reads the configuration, the credential
// tables, the stream registry and the statistics through their own locks.
#include "web/protocol_admincgi.h"

#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "service/connectionIO.h"
#include "service/serviceClock.h"
#include "service/streamData.h"
#include "web/adminAuthentication.h"
#include "web/adminKicks.h"

#include <cstdlib>

using adminDispatch::action_t;

namespace {

uniString::utf8 queryValue(HTTPRequestInfo const& request, char const* name) {
    return mapGet<uniString::utf8>(request.queryParams, name, uniString::utf8());
}

int queryNumber(HTTPRequestInfo const& request, char const* name, long base, int absent) {
    auto const found = request.queryParams.find(name);
    if (found == request.queryParams.end()) {
        return absent;
    }
    return static_cast<int>(strtol(found->second.hideAsString().c_str(), nullptr, base));
}

// A title as a log line may quote it: control bytes cannot start a forged line.
uniString::utf8 printableForLog(uniString::utf8 const& text) {
    uniString::utf8 result(text);
    for (auto& c : result) {
        if (c < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return result;
}

} // namespace

protocol_admincgi::protocol_admincgi(int socket_, const uniString::utf8& peerHost_,
                                     const uniString::utf8& peerAddr_, int peerPort_,
                                     const HTTPRequestInfo& request_)
    : socket(socket_), peerHost(peerHost_), peerAddr(peerAddr_), peerPort(peerPort_),
      logPrefix(dstLogString(peerHost_, peerPort_)), request(request_),
      state(&protocol_admincgi::state_Initial) {}

protocol_admincgi::~protocol_admincgi() {
    socketOps::closeTCPSocket(socket);
    if (logFile != nullptr) {
        fclose(logFile);
        logFile = nullptr;
    }
}

runnable::timeSliceResult protocol_admincgi::timeSlice() {
    return (this->*state)();
}

uniString::utf8 protocol_admincgi::name() const {
    return "protocol_admincgi";
}

runnable::timeSliceResult protocol_admincgi::state_Initial() {
    timeSliceResult result;
    lastActivity = static_cast<long>(serviceNow());

    uniString::utf8 const mode = queryValue(request, "mode");
    adminAuthentication::offer_t offer;
    offer.pass = queryValue(request, "pass");
    offer.credential = adminAuthentication::credentialOf(
        mapGet<uniString::utf8>(request.headers, "authorization", uniString::utf8()));
    offer.summaryReferer = adminAuthentication::summaryRefererFlag(
        mapGet<uniString::utf8>(request.headers, "referer", uniString::utf8()), mode);
    offer.sid = mapGet<int>(request.queryParams, "sid", 0);
    int const stream = offer.sid != 0 ? offer.sid : 1;

    action_t const action = adminDispatch::chooseAction(request.queryParams, offer.sid);
    adminAuthentication::passwords_t const passwords =
        adminAuthentication::currentPasswords(stream);
    adminAuthentication::level_t const level = adminAuthentication::matchOffer(passwords, offer);
    if (!adminAuthentication::mayDo(level, adminDispatch::needOf(action), passwords)) {
        sendText(unauthorized(), result);
        return result;
    }
    serverWideCredential =
        adminAuthentication::mayDo(level, adminAuthentication::need_t::serverAdmin, passwords);
    dispatch(action, stream, result);
    return result;
}

void protocol_admincgi::dispatch(action_t action, int stream, timeSliceResult& result) {
    auto const& query = request.queryParams;
    auto const dotted = [this]() {
        return queryValue(request, "ip1") + "." + queryValue(request, "ip2") + "." +
               queryValue(request, "ip3") + "." + queryValue(request, "ip4");
    };
    switch (action) {
    case action_t::updinfo:
        streamID = stream;
        state = &protocol_admincgi::state_UpdateTitle;
        result.runAgain = true;
        return;
    case action_t::kicksrc:
        return mode_kicksrc(stream, result);
    case action_t::kickdst:
        return mode_kickdst(stream, adminKicks::listenerKeyOf(queryValue(request, "kickdst")),
                            result);
    case action_t::viewban:
        return mode_viewban(stream, result);
    case action_t::bandst:
        return mode_bandst(stream, queryValue(request, "bandst"), mapGet<int>(query, "banmsk", 255),
                           result);
    case action_t::banip:
        return mode_bandst(stream, dotted(), queryNumber(request, "banmsk", 10, 0), result);
    case action_t::unbandst:
        return mode_unbandst(stream, queryValue(request, "bandst"),
                             queryNumber(request, "banmsk", 10, 0), result);
    case action_t::viewrip:
        return mode_viewrip(stream, result);
    case action_t::ripip:
        return mode_ripdst(stream, dotted(), result);
    case action_t::unripdst:
        return mode_unripdst(stream, queryValue(request, "ripdst"), result);
    case action_t::ripdst:
        return mode_ripdst(stream, queryValue(request, "ripdst"), result);
    case action_t::resetxml:
        return mode_resetxml(stream, result);
    case action_t::viewxml:
        return mode_viewxml(stream, mapGet<int>(query, "page", 0), mapGet<int>(query, "iponly", 0),
                            result);
    case action_t::reload:
        return mode_reload(result);
    case action_t::viewlog:
        return mode_viewlog(stream, queryValue(request, "viewlog") == "tail", result);
    case action_t::streamAdmin:
        return mode_streamAdmin(stream, result);
    case action_t::summary:
        return mode_summary(result);
    case action_t::homeRedirect:
        return sendText(redirect("/index.html"), result);
    case action_t::invalidResource:
        return sendText(invalidResource(), result);
    }
}

// Sets the stream's title from "song" and closes without an answer, as encoders expect.
runnable::timeSliceResult protocol_admincgi::state_UpdateTitle() {
    timeSliceResult result;
    uniString::utf8 const song = queryValue(request, "song");
    logInfo(uniString::utf8("[ADMINCGI] Title update [") + printableForLog(song) + "]");
    if (!song.empty()) {
        streamData* stream = streamData::accessStream(static_cast<unsigned long>(streamID));
        if (stream == nullptr) {
            logError("[ADMINCGI] title rejected. Stream does not exist");
        } else {
            stream->addKx1MetadataAtCurrentPosition(song);
            streamData::streamClientLost(stream);
        }
    }
    result.done = true;
    return result;
}
