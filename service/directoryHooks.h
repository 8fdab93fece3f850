// directoryHooks: the stream core's narrow view of the directory clients, which sit above it
// in the build order. A stream registers, reports and withdraws itself, asks whether the
// directory lists it, and the service starts the client runnables and waits for their queues
// at shutdown, all through this interface. The program installs the directory's
// implementation once at process start (main thread, before any network thread runs); until
// then every call does nothing, as the clients' own entry points do while no client runs.
#pragma once

#include "foundation/uniString.h"
#include "foundation/urlUtils.h"

#include <cstddef>
#include <vector>

class runnable;

class directoryHooks {
public:
    // What directory protocol 1 answered for one stream.
    struct tchsrvInfo {
        int tchfreq; // seconds (the directory sends minutes)
        uniString::utf8 backup;
        int id = 0; // the directory id; 0 means none
        tchsrvInfo();
    };

    // What directory protocol 2 returned for a stream.
    struct stationInfo {
        uniString::utf8 name;
        uniString::utf8 genre;
        uniString::utf8 url;
        uniString::utf8 irc;
        uniString::utf8 pagerly;
        uniString::utf8 parley;
        int updatefreq; // seconds
        uniString::utf8 backupserver;
        stationInfo();
        uniString::utf8 logString() const;
    };

    // Directory protocol 2: the stream's key and whether an add went out.
    struct addResult {
        unsigned int key = 0;
        bool sent = false;
    };

    // Directory protocol 2: the report interval and whether an update went out.
    struct updateResult {
        int updatefreq = 0;
        bool sent = false;
    };

    virtual ~directoryHooks() = default;

    // Directory protocol 1; who is the stream object, sid its stream id.
    virtual void yp1Add(void* who, unsigned long sid, int br, int p, unsigned long m,
                        const uniString::utf8& t, const uniString::utf8& g,
                        const uniString::utf8& content, const uniString::utf8& url,
                        const uniString::utf8& irc, const uniString::utf8& pagerly,
                        const uniString::utf8& parley, const uniString::utf8& relayHost,
                        int relayPort) = 0;
    virtual tchsrvInfo yp1Touch(void* who, unsigned long sid, unsigned long p, unsigned long li,
                                long alt, unsigned long cm, unsigned long ht,
                                const uniString::utf8& ct) = 0;
    virtual void yp1Remove(void* who, unsigned long sid, int p) = 0;
    virtual bool yp1HasServerID() = 0;
    virtual std::size_t yp1PendingRequests() = 0;

    // Directory protocol 2; key is the stream's key (0 before its first add).
    virtual addResult yp2Add(unsigned int key, const uniString::utf8& authhash, int bitrate,
                             const urlUtils::urlBuilder& url, unsigned long maxclients,
                             const uniString::utf8& mimetype, const uniString::utf8& relayurl,
                             const uniString::utf8& source) = 0;
    virtual updateResult yp2Update(unsigned int key, const uniString::utf8& authhash,
                                   unsigned long listeners, long avglistentime,
                                   unsigned long newsessions, unsigned long connects,
                                   const uniString::utf8& metadata,
                                   const uniString::utf8& source) = 0;
    virtual void yp2Remove(unsigned int key, const uniString::utf8& authhash) = 0;
    // True when the directory lists the stream; station then holds what it returned.
    virtual bool yp2Listed(unsigned int key, stationInfo& station) = 0;
    virtual std::size_t yp2PendingRequests() = 0;

    // New client runnables (protocol 1, then 2), owned by the caller.
    virtual std::vector<runnable*> makeClients() = 0;

    // Installs the implementation (null takes it out again); the caller keeps it alive.
    static void install(directoryHooks* hooks);
    // The installed implementation, or one that does nothing.
    static directoryHooks& installed();
};
