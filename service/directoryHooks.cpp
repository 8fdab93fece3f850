// The installed directory hooks and the do-nothing set used while none is installed. Installed
// on the main thread before any network thread runs; read from any thread.
#include "service/directoryHooks.h"

#include "config/config.h"

#include <atomic>

directoryHooks::tchsrvInfo::tchsrvInfo() : tchfreq(globalConfig.ypReportInterval()) {}

directoryHooks::stationInfo::stationInfo() : updatefreq(globalConfig.ypReportInterval()) {}

uniString::utf8 directoryHooks::stationInfo::logString() const {
    return "title=" + name + " genre=" + genre;
}

namespace {

// What the clients' entry points give while no client runs.
class noDirectory : public directoryHooks {
public:
    void yp1Add(void*, unsigned long, int, int, unsigned long, const uniString::utf8&,
                const uniString::utf8&, const uniString::utf8&, const uniString::utf8&,
                const uniString::utf8&, const uniString::utf8&, const uniString::utf8&,
                const uniString::utf8&, int) override {}
    tchsrvInfo yp1Touch(void*, unsigned long, unsigned long, unsigned long, long, unsigned long,
                        unsigned long, const uniString::utf8&) override {
        return tchsrvInfo();
    }
    void yp1Remove(void*, unsigned long, int) override {}
    bool yp1HasServerID() override { return false; }
    std::size_t yp1PendingRequests() override { return 0; }
    addResult yp2Add(unsigned int, const uniString::utf8&, int, const urlUtils::urlBuilder&,
                     unsigned long, const uniString::utf8&, const uniString::utf8&,
                     const uniString::utf8&) override {
        return addResult();
    }
    updateResult yp2Update(unsigned int, const uniString::utf8&, unsigned long, long, unsigned long,
                           unsigned long, const uniString::utf8&, const uniString::utf8&) override {
        updateResult result;
        result.updatefreq = globalConfig.ypReportInterval();
        return result;
    }
    void yp2Remove(unsigned int, const uniString::utf8&) override {}
    bool yp2Listed(unsigned int, stationInfo&) override { return false; }
    std::size_t yp2PendingRequests() override { return 0; }
    std::vector<runnable*> makeClients() override { return {}; }
};

std::atomic<directoryHooks*> installedHooks{nullptr};

} // namespace

void directoryHooks::install(directoryHooks* hooks) {
    installedHooks = hooks;
}

directoryHooks& directoryHooks::installed() {
    static noDirectory none;
    directoryHooks* const hooks = installedHooks.load();
    return hooks ? *hooks : none;
}
