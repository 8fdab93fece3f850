// directoryClientHooks: the directory clients behind the stream core's directoryHooks. Every
// call goes to the static entry points of yp1 and yp2, which do nothing while no client runs.
// The program installs one instance at process start; it holds no state of its own, so any
// thread may call it.
#pragma once

#include "service/directoryHooks.h"

class directoryClientHooks : public directoryHooks {
public:
    void yp1Add(void* who, unsigned long sid, int br, int p, unsigned long m,
                const uniString::utf8& t, const uniString::utf8& g, const uniString::utf8& content,
                const uniString::utf8& url, const uniString::utf8& irc,
                const uniString::utf8& pagerly, const uniString::utf8& parley,
                const uniString::utf8& relayHost, int relayPort) override;
    tchsrvInfo yp1Touch(void* who, unsigned long sid, unsigned long p, unsigned long li, long alt,
                        unsigned long cm, unsigned long ht, const uniString::utf8& ct) override;
    void yp1Remove(void* who, unsigned long sid, int p) override;
    bool yp1HasServerID() override;
    std::size_t yp1PendingRequests() override;

    addResult yp2Add(unsigned int key, const uniString::utf8& authhash, int bitrate,
                     const urlUtils::urlBuilder& url, unsigned long maxclients,
                     const uniString::utf8& mimetype, const uniString::utf8& relayurl,
                     const uniString::utf8& source) override;
    updateResult yp2Update(unsigned int key, const uniString::utf8& authhash,
                           unsigned long listeners, long avglistentime, unsigned long newsessions,
                           unsigned long connects, const uniString::utf8& metadata,
                           const uniString::utf8& source) override;
    void yp2Remove(unsigned int key, const uniString::utf8& authhash) override;
    bool yp2Listed(unsigned int key, stationInfo& station) override;
    std::size_t yp2PendingRequests() override;

    std::vector<runnable*> makeClients() override;
};
