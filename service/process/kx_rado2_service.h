// kx_rado2_service: the whole life of the server on the main thread. Start-up checks the
// configuration, starts the network threads, the access lists, relays, listening servers and
// directory clients; the main loop waits for the stop event; shutdown takes everything down in
// a fixed order. Constructed and run by the service frame once the log writer runs.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"

#include <vector>

class stdServiceBase;
class threadedRunner;

class kx_rado2_service {
public:
    explicit kx_rado2_service(stdServiceBase& frame);
    kx_rado2_service(const kx_rado2_service&) = delete;
    kx_rado2_service& operator=(const kx_rado2_service&) = delete;
    ~kx_rado2_service();

    // 0 after a normal stop, -2 after a std::exception, -1 after any other exception.
    int go(stdServiceBase& frame);

    // Posts the configuration reader's remarks as warnings, in order.
    void logDeferredMessages();

    // Hook of the frame for further log elements; this server adds none.
    static void addCustomLogElements() {}

private:
    void startUp();
    void logBanner(const uniString::utf8& version, const uniString::utf8& build);
    void raiseOpenFileLimit();
    void loadConfigFile();
    void refuseInvalidValues();
    void startNetworkThreads();
    void checkDirectoryRules();
    void checkPasswords();
    void warnAboutCipherKeys();
    void warnOnExamplePasswords();
    void openW3CLog();
    void loadBanFiles();
    void loadRipFiles();
    void startRelays();
    void setAddresses(uniString::utf8& src, uniString::utf8& dst);
    void startListeningServers(const uniString::utf8& src, const uniString::utf8& dst);
    void startDirectoryClients();

    void mainLoop();

    void shutDown();
    void terminateSources();
    void waitForDirectoryClients();
    void stopNetworkThreads();
    void saveListFiles();
    void saveBanFiles();
    void saveRipFiles();
    void closeW3CLog();

    // The frame that runs the service; it owns the log writer.
    stdServiceBase& frame;
    std::vector<threadedRunner*> runners;
    // The lists are saved at shutdown only after a complete start-up: a failed one leaves the
    // list files exactly as they were (nobody could have changed the lists meanwhile).
    bool startUpCompleted = false;
};

// Starts the relay connector of one stream configuration that has a relay URL.
void startRelay(const config::streamConfig& stream);
