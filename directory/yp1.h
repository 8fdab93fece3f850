// yp1: the client of directory protocol 1. It lists the server's public stream with GET
// /addsrv, reports on it with /tchsrv and de-lists it with /remsrv, and files the directory's
// icy- answer lines in a table per stream key. The directory's answer does not name the
// stream, so each request carries the caller's identity (yp1_who_nmr) and stream id (sid);
// adjustRequest takes them out just before sending and keeps them as the current key.
// One instance, made by the service and stepped by one network thread; the stream core calls
// the static entry points, which do nothing while no instance exists. Lock order: the caller's
// stream lock, instanceLock, queueLock, then tchsrvMapLock.
#pragma once

#include "directory/webClient.h"
#include "foundation/threading.h"
#include "foundation/uniString.h"
#include "service/directoryHooks.h"

#include <map>

class yp1 : public webClient {
public:
    // A stream's key: its stream object (as pointer text) and its stream id.
    struct ypUserID {
        uniString::utf8 who;
        unsigned long sid = 0;

        bool operator<(const ypUserID& other) const;
    };

    // What the directory answered for one stream.
    typedef directoryHooks::tchsrvInfo tchsrvInfo;

    yp1();
    ~yp1() override;

    uniString::utf8 name() const override { return "yp1"; }

    static void add(void* who, unsigned long sid, int br, int p, unsigned long m,
                    const uniString::utf8& t, const uniString::utf8& g,
                    const uniString::utf8& content, const uniString::utf8& url,
                    const uniString::utf8& irc, const uniString::utf8& pagerly,
                    const uniString::utf8& parley, uniString::utf8 relayHost, int relayPort);
    static tchsrvInfo touch(void* who, unsigned long sid, unsigned long p, unsigned long li,
                            long alt, unsigned long cm, unsigned long ht,
                            const uniString::utf8& ct);
    static void remove(void* who, unsigned long sid, int p);
    static bool hasServerID();
    static std::size_t pendingRequests();

protected:
    void gotResponse(const request& r, const response& answer) override;
    void adjustRequest(request& r) override;

private:
    void addsrv(void* who, unsigned long sid, int br, int p, unsigned long m,
                const uniString::utf8& t, const uniString::utf8& g, const uniString::utf8& content,
                const uniString::utf8& url, const uniString::utf8& irc,
                const uniString::utf8& pagerly, const uniString::utf8& parley,
                const uniString::utf8& relayHost, int relayPort);
    void tchsrv(void* who, unsigned long sid, unsigned long p, unsigned long li, long alt,
                unsigned long cm, unsigned long ht, const uniString::utf8& ct);
    void remsrv(void* who, unsigned long sid, int p);
    request baseRequest(const char* path) const;
    // The entry of a key, made with the defaults when there is none; tchsrvMapLock held.
    tchsrvInfo& entryOf(const ypUserID& key);

    ZELT_namespace::mutex tchsrvMapLock;
    std::map<ypUserID, tchsrvInfo> tchsrvMap;
    ypUserID currentUser;

    static yp1* instance;
    static ZELT_namespace::mutex instanceLock;
};
