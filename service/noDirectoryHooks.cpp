// noDirectoryHooks: the answers of the directory hooks while no client is installed. Any thread.
#include "service/noDirectoryHooks.h"

#include "config/config.h"

// Touches and adds ignore their arguments and return default-constructed results; only an update
// fills in a value, which it reads from the configuration.
directoryHooks::tchsrvInfo noDirectoryHooks::yp1Touch(void*, unsigned long, unsigned long,
                                                      unsigned long, long, unsigned long,
                                                      unsigned long, const uniString::utf8&) {
    return tchsrvInfo();
}

directoryHooks::addResult noDirectoryHooks::yp2Add(unsigned int, const uniString::utf8&, int,
                                                   const urlUtils::urlBuilder&, unsigned long,
                                                   const uniString::utf8&, const uniString::utf8&,
                                                   const uniString::utf8&) {
    return addResult();
}

directoryHooks::updateResult noDirectoryHooks::yp2Update(unsigned int, const uniString::utf8&,
                                                         unsigned long, long, unsigned long,
                                                         unsigned long, const uniString::utf8&,
                                                         const uniString::utf8&) {
    updateResult result;
    // Read again on each call, so the result carries the interval configured at that moment; the
    // other fields stay as the default constructor left them.
    result.updatefreq = globalConfig.ypReportInterval();
    return result;
}

std::vector<runnable*> noDirectoryHooks::makeClients() {
    // Start-up schedules each runnable in this list on a network thread, so with an empty list its
    // loop ends without starting anything.
    return {};
}
