// yp1: the entry points (the stream core's threads, under instanceLock), the request builders
// and the answer reader (the client's network thread, under tchsrvMapLock). The exchange:
//   GET /addsrv?br=..&m=..&p=..&t=..&v=1  ->  icy-response: ack, icy-id, icy-tchfrq
//   GET /tchsrv?alt=..&cm=..&ct=..&ht=..&id=..&li=..&p=..  ->  icy-response: ack, icy-tchfrq
//   GET /remsrv?id=..&p=..  ->  icy-response: ack
#include "directory/yp1.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <climits>

using uniString::utf8;

// Queues the GET requests that list, report on and de-list a stream, and keeps the directory's
// answers in tchsrvMap under the caller's pointer text and stream id. A static entry point builds
// and queues the request; later adjustRequest moves the identity out of it into currentUser, and
// gotResponse files the answer under that key. The two must run as a pair, with no other request
// adjusted in between. Touches and removes carry the server id that the answer to an add has
// filed, so the add must be acknowledged first.
yp1* yp1::instance = nullptr;
ZELT_namespace::mutex yp1::instanceLock;

namespace {

// Travels among the query variables only as far as adjustRequest, which erases it before the
// request goes out.
const char* const whoVariable = "yp1_who_nmr";

// The pointer serves only as an identity and is never dereferenced here. touch builds its key with
// the same function, so its text matches the one filed from the request.
utf8 whoText(void* who) {
    return stringUtil::tos(who);
}

// The directory sends its touch frequency in minutes; a huge value stays the largest int.
int minutesToSeconds(int minutes) {
    // The product is formed in long long because it can exceed int: 15 minutes give 900, while
    // 40000000 would give 2400000000 and come back as INT_MAX.
    long long seconds = static_cast<long long>(minutes) * 60;
    if (seconds > INT_MAX)
        return INT_MAX;
    if (seconds < INT_MIN)
        return INT_MIN;
    return static_cast<int>(seconds);
}

// The answer's name: value lines, names lower-cased; a later name replaces an earlier one.
std::map<utf8, utf8> icyLines(const std::vector<unsigned char>& body) {
    std::map<utf8, utf8> lines;
    for (const auto& piece : stringUtil::tokenizer(body, static_cast<unsigned char>('\n'))) {
        utf8 line(piece.begin(), piece.end());
        // A line without a colon is skipped. Only the first colon divides, so a value may hold
        // more of them, as an address with a port does.
        std::size_t colon = line.find(':');
        if (colon == utf8::npos)
            continue;
        utf8 name = stringUtil::toLower(stringUtil::stripWhitespace(utf8(line.substr(0, colon))));
        lines[name] = stringUtil::stripWhitespace(utf8(line.substr(colon + 1)));
    }
    return lines;
}

} // namespace

// Orders by sid, then by who. Both must take part: the map treats keys as equal when neither is
// less, and two streams would then share one entry.
bool yp1::ypUserID::operator<(const ypUserID& other) const {
    if (sid != other.sid)
        return sid < other.sid;
    return who < other.who;
}

// From here on the static entry points reach this object; a later instance would take its place.
yp1::yp1() : webClient("[YP1] ") {
    stackLock guard(instanceLock);
    instance = this;
}

// Waits on instanceLock until a running entry point has finished. The comparison keeps an older
// object from unregistering a newer one.
yp1::~yp1() {
    stackLock guard(instanceLock);
    if (instance == this)
        instance = nullptr;
}

void yp1::add(void* who, unsigned long sid, int br, int p, unsigned long m, const utf8& t,
              const utf8& g, const utf8& content, const utf8& url, const utf8& irc,
              const utf8& pagerly, const utf8& parley, utf8 relayHost, int relayPort) {
    stackLock guard(instanceLock);
    if (!instance)
        return;
    instance->addsrv(who, sid, br, p, m, t, g, content, url, irc, pagerly, parley, relayHost,
                     relayPort);
}

// Does not wait for the answer: the result is a copy of what has been filed so far, so an early
// touch can get the defaults. The request is queued before tchsrvMapLock is taken, which keeps to
// the lock order of queueLock first.
yp1::tchsrvInfo yp1::touch(void* who, unsigned long sid, unsigned long p, unsigned long li,
                           long alt, unsigned long cm, unsigned long ht, const utf8& ct) {
    stackLock guard(instanceLock);
    if (!instance)
        return tchsrvInfo();
    instance->tchsrv(who, sid, p, li, alt, cm, ht, ct);
    stackLock table(instance->tchsrvMapLock);
    return instance->entryOf(ypUserID{whoText(who), sid});
}

void yp1::remove(void* who, unsigned long sid, int p) {
    stackLock guard(instanceLock);
    if (!instance)
        return;
    instance->remsrv(who, sid, p);
}

// Asks about currentUser, the stream of the request adjusted last, and not about a stream the
// caller names. An id of 0 counts as not registered.
bool yp1::hasServerID() {
    stackLock guard(instanceLock);
    if (!instance)
        return false;
    stackLock table(instance->tchsrvMapLock);
    return instance->entryOf(instance->currentUser).id != 0;
}

std::size_t yp1::pendingRequests() {
    stackLock guard(instanceLock);
    return instance ? instance->queueSize() : 0;
}

// The reference stays valid while other entries come and go, as std::map does not move its
// elements, but it ends with an erase of this key. Callers therefore use or copy it before they
// release tchsrvMapLock.
yp1::tchsrvInfo& yp1::entryOf(const ypUserID& key) {
    auto found = tchsrvMap.find(key);
    if (found != tchsrvMap.end())
        return found->second;
    return tchsrvMap.emplace(key, tchsrvInfo()).first->second;
}

webClient::request yp1::baseRequest(const char* path) const {
    request r;
    r.host = globalConfig.ypAddr();
    r.port = globalConfig.ypPort();
    r.path = path;
    return r;
}

void yp1::addsrv(void* who, unsigned long sid, int br, int p, unsigned long m, const utf8& t,
                 const utf8& g, const utf8& content, const utf8& url, const utf8& irc,
                 const utf8& pagerly, const utf8& parley, const utf8& relayHost, int relayPort) {
    request r = baseRequest("/addsrv");
    auto& q = r.queryVariables;
    q[whoVariable] = whoText(who);
    q["v"] = "1";
    q["br"] = stringUtil::tos(br);
    q["p"] = stringUtil::tos(p);
    q["m"] = stringUtil::tos(m);
    q["t"] = t;
    // Pairs each name with a pointer to the caller's text, so that nothing is copied for an empty
    // field, which is left out of the request altogether.
    const std::pair<const char*, const utf8*> optional[] = {
        {"g", &g},     {"content", &content}, {"url", &url},
        {"irc", &irc}, {"pagerly", &pagerly}, {"parley", &parley},
    };
    for (const auto& entry : optional) {
        if (!entry.second->empty())
            q[entry.first] = *entry.second;
    }
    // A sid of 0 is not sent along; adjustRequest then files the stream under sid 1.
    if (sid != 0)
        q["sid"] = stringUtil::tos(sid);
    // Needs both host and port, giving for example "h:8000". Its presence also decides in
    // adjustRequest whether sid stays in the query.
    if (!relayHost.empty() && relayPort != 0)
        q["r"] = relayHost + ":" + stringUtil::tos(relayPort);
    queueRequest(r);
}

void yp1::tchsrv(void* who, unsigned long sid, unsigned long p, unsigned long li, long alt,
                 unsigned long cm, unsigned long ht, const utf8& ct) {
    request r = baseRequest("/tchsrv");
    auto& q = r.queryVariables;
    q[whoVariable] = whoText(who);
    // Holds the place of the server id, which may not be known yet: the add can still be waiting
    // in the queue. adjustRequest swaps it for id at sending time.
    q["sid"] = stringUtil::tos(sid);
    q["p"] = stringUtil::tos(p);
    q["li"] = stringUtil::tos(li);
    q["alt"] = stringUtil::tos(alt);
    q["ct"] = ct;
    q["cm"] = stringUtil::tos(cm);
    q["ht"] = stringUtil::tos(ht);
    queueRequest(r);
}

void yp1::remsrv(void* who, unsigned long sid, int p) {
    request r = baseRequest("/remsrv");
    auto& q = r.queryVariables;
    q[whoVariable] = whoText(who);
    q["sid"] = stringUtil::tos(sid);
    q["p"] = stringUtil::tos(p);
    queueRequest(r);
}

// Runs before the request is sent and settles under which key gotResponse will file the answer.
// currentUser is shared with hasServerID on other threads, hence the lock.
void yp1::adjustRequest(request& r) {
    stackLock table(tchsrvMapLock);
    auto& q = r.queryVariables;
    auto who = q.find(whoVariable);
    if (who != q.end()) {
        // The 1 holds only for a request without a sid; both branches below replace it when there
        // is one.
        currentUser = ypUserID{who->second, 1};
        q.erase(who);
    }
    auto sid = q.find("sid");
    if (r.path == "/addsrv") {
        if (sid != q.end()) {
            currentUser.sid = static_cast<unsigned long>(atoi(sid->second));
            // Only an add that names a relay in "r" keeps its sid in the query; otherwise it has
            // done its work once currentUser holds it.
            if (q.find("r") == q.end())
                q.erase(sid);
        }
        // A new registration starts from the defaults.
        tchsrvMap.erase(currentUser);
        return;
    }
    if ((r.path == "/tchsrv" || r.path == "/remsrv") && sid != q.end()) {
        // The value must be read before the erase, which ends the iterator. For a stream with sid
        // 3 and filed id 4711, "sid=3" leaves the query and "id=4711" enters it.
        currentUser.sid = static_cast<unsigned long>(atoi(sid->second));
        q.erase(sid);
        q["id"] = stringUtil::tos(entryOf(currentUser).id);
    }
}

void yp1::gotResponse(const request& r, const response& answer) {
    stackLock table(tchsrvMapLock);
    if (globalConfig.yp1Debug()) {
        logDebug(utf8("gotResponse") + " Response body=[" + stringUtil::eol() +
                 utf8(answer.body.begin(), answer.body.end()) + stringUtil::eol() + "]");
    }
    const std::map<utf8, utf8> lines = icyLines(answer.body);
    // Missing lines fall back to empty text or 0, so an answer without icy-response fails the ack
    // test below, and one without icy-tchfrq gives a frequency of 0.
    const utf8 icyResponse = mapGet(lines, "icy-response", utf8());
    const utf8 icyError = mapGet(lines, "icy-error", utf8());
    const int id = mapGet(lines, "icy-id", 0);
    const int tchfreq = minutesToSeconds(mapGet(lines, "icy-tchfrq", 0));
    const utf8 backup = mapGet(lines, "icy-backup", utf8());
    const std::string sid = stringUtil::tos(currentUser.sid);

    // Throws before the table is touched, so a refused request leaves the stream's entry as it
    // was.
    if (icyResponse != "ack") {
        throwEx<immediate_retry_exception>(r.path + " error for stream " + sid + ". " +
                                           icyResponse + " " + icyError);
    }
    if (r.path == "/addsrv") {
        // An ack without a usable id is treated as a failure, since later touches and removes
        // could not name the station, and hasServerID reads 0 as unregistered.
        if (id == 0) {
            throwEx<immediate_retry_exception>("addsrv error for stream " + sid +
                                               ". Zero server ID");
        }
        tchsrvInfo& entry = entryOf(currentUser);
        entry.tchfreq = tchfreq;
        entry.backup = backup;
        entry.id = id;
        logInfo("[YP1] " + r.path + " ack for stream " + sid +
                ". The station should now be listed in the Larkspan Radio Directory "
                "(YP). id=" +
                stringUtil::tos(id) + " tchfreq=" + stringUtil::tos(tchfreq));
    } else if (r.path == "/tchsrv") {
        // Renews only the frequency and the backup; the id stays the one the add brought.
        tchsrvInfo& entry = entryOf(currentUser);
        entry.tchfreq = tchfreq;
        entry.backup = backup;
        logInfo("[YP1] " + r.path + " ack for stream " + sid +
                ". tchfreq=" + stringUtil::tos(tchfreq) + " backup=" + peerText::forLog(backup));
    } else if (r.path == "/remsrv") {
        logInfo("[YP1] " + r.path + " ack for stream " + sid +
                ". The station should now be de-listed from the Larkspan Radio "
                "Directory (YP).");
    }
}
