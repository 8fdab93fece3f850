// The directory clients' side of the stream core's hooks: plain forwarding to yp1 and yp2.
// Any thread.
#include "directory/directoryClientHooks.h"

#include "directory/yp1.h"
#include "directory/yp2.h"

// Carries each directory call from the stream core to a static function of yp1 or yp2 and hands
// the result back unchanged, except that yp2Listed reduces a state to a bool. The yp1 add, touch
// and remove calls carry who and sid, their yp2 counterparts key and authhash. Nothing is kept
// between calls, so order and locking are left to yp1 and yp2. makeClients stands apart: it
// creates the two client objects themselves.
void directoryClientHooks::yp1Add(void* who, unsigned long sid, int br, int p, unsigned long m,
                                  const uniString::utf8& t, const uniString::utf8& g,
                                  const uniString::utf8& content, const uniString::utf8& url,
                                  const uniString::utf8& irc, const uniString::utf8& pagerly,
                                  const uniString::utf8& parley, const uniString::utf8& relayHost,
                                  int relayPort) {
    yp1::add(who, sid, br, p, m, t, g, content, url, irc, pagerly, parley, relayHost, relayPort);
}

// Several neighbouring arguments share the type unsigned long, so a swapped pair would still
// compile; keep the order the same as in yp1::touch.
directoryHooks::tchsrvInfo directoryClientHooks::yp1Touch(void* who, unsigned long sid,
                                                          unsigned long p, unsigned long li,
                                                          long alt, unsigned long cm,
                                                          unsigned long ht,
                                                          const uniString::utf8& ct) {
    return yp1::touch(who, sid, p, li, alt, cm, ht, ct);
}

void directoryClientHooks::yp1Remove(void* who, unsigned long sid, int p) {
    yp1::remove(who, sid, p);
}

bool directoryClientHooks::yp1HasServerID() {
    return yp1::hasServerID();
}

std::size_t directoryClientHooks::yp1PendingRequests() {
    return yp1::pendingRequests();
}

directoryHooks::addResult
directoryClientHooks::yp2Add(unsigned int key, const uniString::utf8& authhash, int bitrate,
                             const urlUtils::urlBuilder& url, unsigned long maxclients,
                             const uniString::utf8& mimetype, const uniString::utf8& relayurl,
                             const uniString::utf8& source) {
    return yp2::add(key, authhash, bitrate, url, maxclients, mimetype, relayurl, source);
}

directoryHooks::updateResult
directoryClientHooks::yp2Update(unsigned int key, const uniString::utf8& authhash,
                                unsigned long listeners, long avglistentime,
                                unsigned long newsessions, unsigned long connects,
                                const uniString::utf8& metadata, const uniString::utf8& source) {
    return yp2::update(key, authhash, listeners, avglistentime, newsessions, connects, metadata,
                       source);
}

void directoryClientHooks::yp2Remove(unsigned int key, const uniString::utf8& authhash) {
    yp2::remove(key, authhash);
}

// Only addState_listed gives true. Every other state gives false, so the caller cannot tell from
// the result why a station is not listed.
bool directoryClientHooks::yp2Listed(unsigned int key, stationInfo& station) {
    return yp2::getStationInfo(key, station) == yp2::addState_listed;
}

std::size_t directoryClientHooks::yp2PendingRequests() {
    return yp2::pendingRequests();
}

// Each call creates a new pair, yp1 first. The vector holds plain pointers and no copy is kept
// here, so whoever receives them is responsible for their lifetime.
std::vector<runnable*> directoryClientHooks::makeClients() {
    return {new yp1(), new yp2()};
}
