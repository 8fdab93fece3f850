// The installed directory hooks, and the do-nothing set (noDirectoryHooks) while none is.
// Installed on the main thread before any network thread runs; read from any thread.
#include "service/directoryHooks.h"

#include "config/config.h"
#include "service/noDirectoryHooks.h"

#include <atomic>

directoryHooks::tchsrvInfo::tchsrvInfo() : tchfreq(globalConfig.ypReportInterval()) {}

directoryHooks::stationInfo::stationInfo() : updatefreq(globalConfig.ypReportInterval()) {}

uniString::utf8 directoryHooks::stationInfo::logString() const {
    return "title=" + name + " genre=" + genre;
}

namespace {

std::atomic<directoryHooks*> installedHooks{nullptr};

} // namespace

void directoryHooks::install(directoryHooks* hooks) {
    installedHooks = hooks;
}

directoryHooks& directoryHooks::installed() {
    static noDirectoryHooks none;
    directoryHooks* const hooks = installedHooks.load();
    return hooks ? *hooks : none;
}
