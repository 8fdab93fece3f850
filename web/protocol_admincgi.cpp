// The administration request: reading it, authenticating it, and running the answer that its
// "mode" picks from the table of modes. Exchange with the browser (or an encoder):
//   peer -> server  the request, already read and parsed by the front door
//   server -> peer  one answer (page, XML, redirect, 401), then the connection closes
//   or, for "updinfo": nothing; the connection closes once the title is set (an encoder built
//   on libshout is told "HTTP/1.0 200 OK", or 404 when the stream does not exist)
// Runs on the network thread that owns the object; reads the configuration, the credential
// tables, the stream registry and the statistics through their own locks.
#include "web/protocol_admincgi.h"

#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/peerText.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "service/cannedResponses.h"
#include "service/lists/loginGuard.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"
#include "web/adminPageToken.h"
#include "web/adminRequestText.h"
#include "web/builtinAnswers.h"
#include "web/crossSiteRequest.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>

namespace {

// Whether every name of the blank-separated list is a parameter with a value.
bool allPresent(HTTPRequestInfo::fieldMap_t const& query, char const* names) {
    for (uniString::utf8 const& name : stringUtil::tokenizer(uniString::utf8(names), ' ')) {
        auto const found = query.find(name);
        if (found == query.end() || found->second.empty()) {
            return false;
        }
    }
    return true;
}

} // namespace

using admin = protocol_admincgi;
using need = adminAuthentication::need_t;

// The modes of "/admin.cgi", each with the parameters it needs, its kind (what it makes of the
// sid and of a missing parameter), the credential it needs, whether another site's page may
// ask for it, and its answer. A new mode is one row here and its answer function.
const admin::modeRow_t admin::modeTable[] = {
    // The title update is made by encoders and by players' pages; it is exempt.
    {"updinfo", "", anySid, need::titleUpdate, anySite, &admin::mode_updinfo},
    {"kicksrc", "", streamMode, need::streamAdmin, ownSite, &admin::mode_kicksrc},
    {"kickdst", "kickdst", streamMode, need::streamAdmin, ownSite, &admin::mode_kickdst},
    {"viewban", "", streamMode, need::streamAdmin, anySite, &admin::mode_viewban},
    {"bandst", "bandst", streamMode, need::streamAdmin, ownSite, &admin::mode_bandst},
    {"banip", "ip1 ip2 ip3 ip4 banmsk", listEdit, need::streamAdmin, ownSite, &admin::mode_banip},
    {"unbandst", "bandst banmsk", listEdit, need::streamAdmin, ownSite, &admin::mode_unbandst},
    {"viewrip", "", streamMode, need::streamAdmin, anySite, &admin::mode_viewrip},
    {"ripip", "ip1 ip2 ip3 ip4", listEdit, need::streamAdmin, ownSite, &admin::mode_ripip},
    {"unripdst", "ripdst", listEdit, need::streamAdmin, ownSite, &admin::mode_unripdst},
    {"ripdst", "ripdst", streamMode, need::streamAdmin, ownSite, &admin::mode_ripdst},
    {"resetxml", "", streamMode, need::streamAdmin, ownSite, &admin::mode_resetxml},
    {"viewxml", "", streamMode, need::streamAdmin, anySite, &admin::mode_viewxml},
    {"reload", "", anySid, need::serverAdmin, ownSite, &admin::mode_reload},
    {"viewlog", "", streamMode, need::streamAdmin, anySite, &admin::mode_viewlog},
};

// Without a mode: the stream's page for a sid of 1 or more, the summary for sid 0, home below.
protocol_admincgi::choice_t protocol_admincgi::withoutMode(int sid) {
    if (sid >= 1) {
        return {need::streamAdmin, &admin::mode_streamAdmin};
    }
    if (sid == 0) {
        return {need::serverAdmin, &admin::mode_summary};
    }
    return {need::titleUpdate, &admin::sendHome};
}

protocol_admincgi::choice_t protocol_admincgi::choose(HTTPRequestInfo::fieldMap_t const& query,
                                                      int sid) {
    uniString::utf8 const mode = mapGet<uniString::utf8>(query, "mode", uniString::utf8());
    auto const row = std::find_if(std::begin(modeTable), std::end(modeTable),
                                  [&mode](modeRow_t const& r) { return mode == r.mode; });
    if (row == std::end(modeTable)) {
        return withoutMode(sid);
    }
    if (!allPresent(query, row->parameters)) {
        return row->kind == listEdit ? choice_t{need::titleUpdate, &admin::sendInvalidResource}
                                     : withoutMode(sid);
    }
    if (row->kind != anySid && sid < 1) {
        return {need::titleUpdate, &admin::sendHome};
    }
    return {row->need, row->answer, row->sites};
}

bool protocol_admincgi::changesState(uniString::utf8 const& mode) {
    auto const row = std::find_if(std::begin(modeTable), std::end(modeTable),
                                  [&mode](modeRow_t const& r) { return mode == r.mode; });
    return row != std::end(modeTable) &&
           (row->sites == ownSite || row->answer == &admin::mode_updinfo);
}

bool protocol_admincgi::refusedAsCrossSite(const choice_t& choice, timeSliceResult& result) {
    bool const titleUpdate = choice.answer == &admin::mode_updinfo;
    if (choice.sites == anySite && !titleUpdate) {
        return false;
    }
    uniString::utf8 named;
    if (choice.sites == ownSite && crossSiteRequest::fromAnotherSite(request.headers, named)) {
        logInfoLimited(logPrefix + " Administration command refused. Request from another site [" +
                       adminRequestText::quotedForLog(named) + "]");
        sendText(uniString::utf8(builtinAnswers::forbiddenAnswer), result);
        return true;
    }
    // A browser's request that shows neither that one of the server's own pages made it nor the
    // token those pages carry may have been made by any site's page.
    if (crossSiteRequest::madeByBrowser(request.headers) &&
        !crossSiteRequest::sameOriginSignal(request.headers) &&
        !adminPageToken::valid(chosenStream, queryText("tk"), serviceNow())) {
        logInfoLimited(logPrefix +
                       " Administration command refused. Request from a browser without a "
                       "same-origin signal or the page's token");
        sendText(uniString::utf8(builtinAnswers::forbiddenAnswer), result);
        return true;
    }
    return false;
}

protocol_admincgi::protocol_admincgi(int socket_, const uniString::utf8& peerHost_,
                                     const uniString::utf8& peerAddr_, int peerPort_,
                                     const HTTPRequestInfo& request_)
    : socket(socket_), peerHost(peerHost_), peerAddr(peerAddr_), peerPort(peerPort_),
      logPrefix(dstLogString(peerHost_, peerPort_)), request(request_),
      state(&protocol_admincgi::state_Initial) {}

protocol_admincgi::~protocol_admincgi() {
    if (waitingForGuard) {
        processAdminLoginGuard().doneWaiting(peerAddr);
    }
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

    uniString::utf8 const mode = queryText("mode");
    offer.pass = queryText("pass");
    offer.credential = adminAuthentication::credentialOf(
        mapGet<uniString::utf8>(request.headers, "authorization", uniString::utf8()));
    offer.summaryReferer = adminAuthentication::summaryRefererFlag(
        mapGet<uniString::utf8>(request.headers, "referer", uniString::utf8()), mode);
    long long sid = 0;
    auto const sidText = request.queryParams.find("sid");
    if (sidText != request.queryParams.end() &&
        !stringUtil::readLeadingNumber(sidText->second, INT_MIN, INT_MAX, sid)) {
        // A sid beyond int is refused rather than wrapped into another stream's number.
        sendText(invalidResource(), result);
        return result;
    }
    offer.sid = static_cast<int>(sid);
    chosenStream = offer.sid != 0 ? offer.sid : 1;

    chosen = choose(request.queryParams, offer.sid);
    if (refusedAsCrossSite(chosen, result)) {
        return result;
    }
    // An address that kept failing waits before its credential is looked at; the wait holds
    // only this connection.
    loginGuard::verdict_t const verdict =
        processAdminLoginGuard().admit(peerAddr, static_cast<time_t>(lastActivity));
    if (verdict.refuse) {
        sendText(unauthorized(), result);
        return result;
    }
    if (verdict.delaySeconds > 0) {
        waitingForGuard = true;
        guardWaitEnds = lastActivity + verdict.delaySeconds;
        state = &protocol_admincgi::state_WaitBeforeCheck;
        result.timeout = {static_cast<time_t>(verdict.delaySeconds), 0};
        return result;
    }
    return checkCredential();
}

runnable::timeSliceResult protocol_admincgi::state_WaitBeforeCheck() {
    long const now = static_cast<long>(serviceNow());
    if (now < guardWaitEnds) {
        timeSliceResult result;
        result.timeout = {static_cast<time_t>(guardWaitEnds - now), 0};
        return result;
    }
    waitingForGuard = false;
    processAdminLoginGuard().doneWaiting(peerAddr);
    lastActivity = now;
    return checkCredential();
}

runnable::timeSliceResult protocol_admincgi::checkCredential() {
    timeSliceResult result;
    adminAuthentication::passwords_t const passwords =
        adminAuthentication::currentPasswords(chosenStream);
    adminAuthentication::level_t const level = adminAuthentication::matchOffer(passwords, offer);
    // A request without any credential is a browser's first one, answered with the challenge;
    // only an offered credential that does not do is a failed login.
    bool const offered = !offer.pass.empty() || !offer.credential.empty();
    if (!adminAuthentication::mayDo(level, chosen.need, passwords)) {
        if (offered) {
            processAdminLoginGuard().failed(peerAddr, serviceNow());
        }
        sendText(unauthorized(), result);
        return result;
    }
    if (offered) {
        processAdminLoginGuard().succeeded(peerAddr);
    }
    serverWideCredential =
        adminAuthentication::mayDo(level, adminAuthentication::need_t::serverAdmin, passwords);
    signedPages = true;
    (this->*chosen.answer)(chosenStream, result);
    return result;
}

uniString::utf8 protocol_admincgi::queryText(char const* name) const {
    return mapGet<uniString::utf8>(request.queryParams, name, uniString::utf8());
}

int protocol_admincgi::queryInt(char const* name, int absent) const {
    auto const found = request.queryParams.find(name);
    long long value = 0;
    if (found == request.queryParams.end() ||
        !stringUtil::readLeadingNumber(found->second, INT_MIN, INT_MAX, value)) {
        return absent;
    }
    return static_cast<int>(value);
}

bool protocol_admincgi::queryMask(char const* name, int absent, int& mask) const {
    auto const found = request.queryParams.find(name);
    if (found == request.queryParams.end()) {
        mask = absent;
        return true;
    }
    return adminRequestText::readMask(found->second, mask);
}

uniString::utf8 protocol_admincgi::formAddress() const {
    return queryText("ip1") + "." + queryText("ip2") + "." + queryText("ip3") + "." +
           queryText("ip4");
}

void protocol_admincgi::sendHome(int, timeSliceResult& result) {
    sendText(redirect("/index.html"), result);
}

void protocol_admincgi::sendInvalidResource(int, timeSliceResult& result) {
    sendText(invalidResource(), result);
}

void protocol_admincgi::mode_updinfo(int streamId, timeSliceResult& result) {
    streamID = streamId;
    state = &protocol_admincgi::state_UpdateTitle;
    result.runAgain = true;
}

void protocol_admincgi::mode_resetxml(int streamId, timeSliceResult& result) {
    stats::resetPeak(static_cast<unsigned long>(streamId));
    sendText(redirect("/admin.cgi?sid=" + stringUtil::tos(streamId)), result);
}

// Sets the stream's title from "song" and closes without an answer, as encoders expect; an
// encoder built on libshout, which takes no answer for a failure and retries, is told whether
// the title was taken.
runnable::timeSliceResult protocol_admincgi::state_UpdateTitle() {
    timeSliceResult result;
    uniString::utf8 const song = queryText("song");
    // Through the flood limiter: an encoder's script may send titles as fast as it likes.
    logInfoLimited(uniString::utf8("[ADMINCGI] Title update [") + peerText::forLog(song) + "]");
    bool taken = true;
    if (!song.empty()) {
        streamData* stream = streamData::accessStream(static_cast<unsigned long>(streamID));
        if (stream == nullptr) {
            logErrorLimited("[ADMINCGI] title rejected. Stream does not exist");
            taken = false;
        } else {
            stream->addKx1MetadataAtCurrentPosition(song);
            streamData::streamClientLost(stream);
        }
    }
    if (adminRequestText::fromLibshoutEncoder(request.header("user-agent"))) {
        sendText(uniString::utf8(taken ? MSG_HTTP_200_HTML : MSG_HTTP_404), result);
        return result;
    }
    result.done = true;
    return result;
}
