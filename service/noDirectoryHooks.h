// noDirectoryHooks: the directory hooks while no directory client is installed: every call does
// nothing, reports nothing pending and nothing listed, as the clients' own entry points do while
// no client runs. A stand-in that scripts one answer derives from it. No state; any thread.
#pragma once

#include "service/directoryHooks.h"

class noDirectoryHooks : public directoryHooks {
public:
    void yp1Add(void*, unsigned long, int, int, unsigned long, const uniString::utf8&,
                const uniString::utf8&, const uniString::utf8&, const uniString::utf8&,
                const uniString::utf8&, const uniString::utf8&, const uniString::utf8&,
                const uniString::utf8&, int) override {}
    tchsrvInfo yp1Touch(void*, unsigned long, unsigned long, unsigned long, long, unsigned long,
                        unsigned long, const uniString::utf8&) override;
    void yp1Remove(void*, unsigned long, int) override {}
    bool yp1HasServerID() override { return false; }
    std::size_t yp1PendingRequests() override { return 0; }
    addResult yp2Add(unsigned int, const uniString::utf8&, int, const urlUtils::urlBuilder&,
                     unsigned long, const uniString::utf8&, const uniString::utf8&,
                     const uniString::utf8&) override;
    updateResult yp2Update(unsigned int, const uniString::utf8&, unsigned long, long, unsigned long,
                           unsigned long, const uniString::utf8&, const uniString::utf8&) override;
    void yp2Remove(unsigned int, const uniString::utf8&) override {}
    bool yp2Listed(unsigned int, stationInfo&) override { return false; }
    std::size_t yp2PendingRequests() override { return 0; }
    std::vector<runnable*> makeClients() override;
};
