// The server's start-up, main loop and shutdown. Main thread; everything it starts after the
// network threads runs on them. The main thread afterwards only waits on the process events.
#include "service/process/kx_rado2_service.h"

#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/cannedResponses.h"
#include "service/directoryHooks.h"
#include "service/lists/banList.h"
#include "service/lists/listenerLogLimiter.h"
#include "service/lists/loginGuard.h"
#include "service/lists/ripList.h"
#include "service/lists/w3cLog.h"
#include "service/microServer.h"
#include "service/process/daemonMode.h"
#include "service/process/platform.h"
#include "service/process/processUtils.h"
#include "service/process/serverIdentity.h"
#include "service/process/serviceEvents.h"
#include "service/process/stdService.h"
#include "service/protocolMask.h"
#include "service/relayStarter.h"
#include "service/runner/threadedRunner.h"
#include "service/stream/specialFileData.h"
#include "service/stream/streamData.h"

#include <arpa/inet.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int mainLoopWaitMs = 1000;
// Shutdown waits at most this many steps of stepMicroseconds for each thing it waits on.
constexpr int shutdownWaitSteps = 100;
constexpr long shutdownStepMicroseconds = 100000;
constexpr size_t hostNameBufferSize = 254;

const uniString::utf8 bannerRule(79, '*');
// How the example configuration's passwords begin.
const uniString::utf8 examplePasswordStart("change-me");

// srcip and dstip as the listeners use them: lower case, trimmed, "any" as the empty text.
uniString::utf8 cleanAddress(const uniString::utf8& option) {
    uniString::utf8 text = stringUtil::stripWhitespace(stringUtil::toLower(option));
    return text == uniString::utf8("any") ? uniString::utf8() : text;
}

// Equal texts, or two dotted addresses naming the same address. Host names count as the same
// only when their texts are equal.
bool sameAddress(const uniString::utf8& a, const uniString::utf8& b) {
    if (a == b) {
        return true;
    }
    in_addr first{};
    in_addr second{};
    return inet_aton(a.hideAsString().c_str(), &first) != 0 &&
           inet_aton(b.hideAsString().c_str(), &second) != 0 && first.s_addr == second.s_addr;
}

void failStartUp(const uniString::utf8& text) {
    throwEx<std::runtime_error>(text);
}

void failConfig(const uniString::utf8& text) {
    throwEx<std::runtime_error>(globalConfig.logSection() + text);
}

// Sleeps in steps while the condition holds, at most shutdownWaitSteps times.
template <typename F> void waitWhile(F condition) {
    for (int step = 0; step < shutdownWaitSteps && condition(); ++step) {
        safeSleep(0, shutdownStepMicroseconds);
    }
}

// Loads (or saves) the server-wide list file as stream 0, then each stream's own file in
// ascending stream id. The list operations log their own failures and never throw.
template <typename Read, typename File, typename Operation>
void forEachListFile(const uniString::utf8& serverWideFile, Read isSetFor, File fileOf,
                     Operation operation) {
    operation(serverWideFile, 0UL);
    for (const auto& entry : globalConfig.getStreamConfigs()) {
        if ((globalConfig.*isSetFor)(entry.first)) {
            operation((globalConfig.*fileOf)(entry.first), entry.first);
        }
    }
}

} // namespace

void startRelay(const config::streamConfig& stream) {
    // Nothing while no relay class has registered its maker.
    if (runnable* relay = relayStarter::makeRelay(stream)) {
        threadedRunner::scheduleRunnable(relay);
    }
}

kx_rado2_service::kx_rado2_service(stdServiceBase& frame_) : frame(frame_) {}

kx_rado2_service::~kx_rado2_service() {
    // go stops every runner; a runner is left only when shutdown itself failed.
    for (threadedRunner* runner : runners) {
        delete runner;
    }
}

int kx_rado2_service::go(stdServiceBase&) {
    int result = 0;
    try {
        startUp();
        mainLoop();
    } catch (const std::exception& e) {
        logError(e.what());
        result = -2;
    } catch (...) {
        logError("[MAIN] Unknown exception caught");
        result = -1;
    }
    shutDown();
    return result;
}

void kx_rado2_service::logDeferredMessages() {
    for (const uniString::utf8& text : globalConfig.deferredLogMessages()) {
        logWarning(text);
    }
}

void kx_rado2_service::startUp() {
    const auto versions = getVersionStrings();
    userAgent = "kx_rado2 Quillon/2.1 Larkspan " + versions.first + " " + versions.second;
    logDeferredMessages();
    logBanner(versions.first, versions.second);
    logInfo("[MAIN] PID: " + stringUtil::tos(getpid()));
    raiseOpenFileLimit();
    loadConfigFile();
    refuseInvalidValues();
    streamDataTypes::specialFileData::warnAboutUnreadableFiles("[MAIN] ");
    logInfo("[MAIN] Calculated CPU count is " + stringUtil::tos(getNumberOfCPUs()));
    startNetworkThreads();
    checkDirectoryRules();
    checkPasswords();
    warnAboutCipherKeys();
    warnOnExamplePasswords();
    openW3CLog();
    loadBanFiles();
    loadRipFiles();
    startRelays();
    uniString::utf8 src;
    uniString::utf8 dst;
    setAddresses(src, dst);
    startListeningServers(src, dst);
    startDirectoryClients();
    startUpCompleted = true;
}

void kx_rado2_service::logBanner(const uniString::utf8& version, const uniString::utf8& build) {
    logInfo(bannerRule);
    logInfo("** Larkspan Vantor (Vantor)");
    logInfo("** Multi-stream internet radio server");
    logInfo("** Use \"kx_serv filename.conf\" to specify a config file.");
    logInfo(bannerRule);
    logInfo("[Larkspan] Vantor/mac v " + version + " b " + build + "  (" + buildDate() +
            ") starting up...");
}

void kx_rado2_service::raiseOpenFileLimit() {
    const platform::openFileLimit_t limit = platform::raiseOpenFileLimit();
    if (!limit.error.empty()) {
        logWarning("[MAIN] Could not raise the open file limit because " + limit.error);
    }
    logInfo("[MAIN] Open file limit is " +
            (limit.unlimited ? std::string("unlimited") : stringUtil::tos(limit.limit)));
}

void kx_rado2_service::loadConfigFile() {
    const uniString::utf8 given = globalConfig.confFile();
    if (!given.empty() && globalConfig.fileReadable(given)) {
        logInfo("[MAIN] Loaded config from " + given);
        return;
    }
    if (globalConfig.promptForConfigFile(daemonMode)) {
        // The log writer ran without a configuration, on the console only: it starts again
        // with the log elements the chosen file asks for.
        const auto versions = getVersionStrings();
        frame.startLogger(versions.first, versions.second);
        logInfo("[MAIN] Loaded config from " + globalConfig.confFile());
        return;
    }
    if (!given.empty()) {
        const std::string why = globalConfig.unreadableReason(given);
        if (!why.empty()) {
            failStartUp("[MAIN] Cannot read the passed config file `" + given + "': " + why);
        }
        failStartUp("[MAIN] Passed config file does not exist (check the file path exists)");
    }
    failStartUp("[MAIN] No config file passed");
}

// A value that its option does not take (a port of 99999, an address that is none) would start
// a server that listens where nobody expects it, or never lets a source in: the start stops.
void kx_rado2_service::refuseInvalidValues() {
    const std::vector<uniString::utf8> errors = globalConfig.valueErrors();
    if (errors.empty()) {
        return;
    }
    for (const uniString::utf8& text : errors) {
        logError(text);
    }
    failConfig("Not starting: " + stringUtil::tos(errors.size()) + " value" +
               (errors.size() == 1 ? " that its option does" : "s that their options do") +
               " not take in " + globalConfig.confFile());
}

void kx_rado2_service::startNetworkThreads() {
    int n = globalConfig.cpuCount();
    if (n == 0) {
        n = static_cast<int>(getNumberOfCPUs());
    }
    if (n == 0) {
        n = 1;
    }
    logInfo("[MAIN] Starting " + stringUtil::tos(n) + " network threads");
    for (int i = 0; i < n; ++i) {
        runners.push_back(new threadedRunner());
        runners.back()->start();
    }
}

void kx_rado2_service::checkDirectoryRules() {
    if (globalConfig.yp2()) {
        return;
    }
    unsigned long withoutRelay = 0;
    for (const auto& entry : globalConfig.getStreamConfigs()) {
        const config::streamConfig& stream = entry.second;
        const std::string id = stringUtil::tos(entry.first);
        if (!stream.path.empty()) {
            failConfig("You must use yp2=1 if you are providing a stream url path. stream id=" +
                       id);
        }
        if (!stream.relayURL.path().empty()) {
            failConfig(
                "You must use yp2=1 if you are relaying against a fully qualified url. stream id=" +
                id);
        }
        if (!stream.relayURL.isSet()) {
            ++withoutRelay;
        }
    }
    if (globalConfig.publicServer() != uniString::utf8("never") && withoutRelay > 1) {
        failConfig("You must use yp2=1 to register a multi-stream public server. count=" +
                   stringUtil::tos(withoutRelay));
    }
}

void kx_rado2_service::checkPasswords() {
    if (globalConfig.adminPassword().empty()) {
        globalConfig.setOption("adminpassword", globalConfig.password());
    } else if (globalConfig.adminPassword() == globalConfig.password()) {
        failConfig("You need to specify different passwords for `adminpassword' and `password'.");
    }
    if (globalConfig.adminPassword().empty() && globalConfig.password().empty()) {
        failConfig("You must specify a password for `adminpassword' and `password'.");
    }
    if (globalConfig.checkPasswords(globalConfig.getStreamConfigs())) {
        failConfig(
            "Check the stream configurations above or ensure `adminpassword' and `password' have "
            "been set.");
    }
}

// Every Quillon 2.1 source is sent the key in clear before it logs in, so the key only hides
// passwords from a casual look; the built-in one hides nothing from anyone who knows it. For
// the same reason a stream's own key can never be used: it is sent before the login names the
// stream, so every encoder gets the server-wide key. Neither warning shows a key's value.
void kx_rado2_service::warnAboutCipherKeys() {
    if (globalConfig.quilCipherKey() == globalConfig.def_quilCipherKey()) {
        logWarning("[MAIN] The Quillon 2.1 cipher key (quilcipherkey) is the built-in default; "
                   "set a key of your own");
    }
    const unsigned long positions = globalConfig.count_stream_quilCipherKey();
    for (unsigned long i = 1; i < positions; ++i) {
        if (!globalConfig.read_stream_quilCipherKey(i)) {
            continue;
        }
        logWarning(globalConfig.logSection() + "streamquilcipherkey_" + stringUtil::tos(i) +
                   " (stream " + stringUtil::tos(globalConfig.stream_ID(i)) +
                   ") has no effect: a Quillon 2.1 encoder is sent the cipher key before its "
                   "login names its stream, so every encoder gets quilcipherkey");
    }
}

// The example configuration's passwords ("change-me-source", "change-me-admin") are known to
// everyone who has read it; a server started with them is open to anyone who can reach it.
void kx_rado2_service::warnOnExamplePasswords() {
    const auto placeholder = [](const uniString::utf8& password) {
        return password.compare(0, examplePasswordStart.size(), examplePasswordStart) == 0;
    };
    std::vector<std::string> options;
    if (placeholder(globalConfig.password())) {
        options.push_back("password");
    }
    if (placeholder(globalConfig.adminPassword())) {
        options.push_back("adminpassword");
    }
    for (const auto& entry : globalConfig.getStreamConfigs()) {
        const config::streamConfig& stream = entry.second;
        const std::string id = stringUtil::tos(entry.first);
        if (placeholder(stream.password) && stream.password != globalConfig.password()) {
            options.push_back("streampassword_" + id);
        }
        if (placeholder(stream.adminPassword) &&
            stream.adminPassword != globalConfig.adminPassword()) {
            options.push_back("streamadminpassword_" + id);
        }
    }
    for (const std::string& option : options) {
        logWarning("[MAIN] `" + option +
                   "' still holds the example configuration's change-me password; set a "
                   "password of your own");
    }
}

void kx_rado2_service::openW3CLog() {
    if (globalConfig.w3cEnable()) {
        w3cLogOpen(globalConfig.w3cLog());
    }
}

void kx_rado2_service::loadBanFiles() {
    forEachListFile(
        globalConfig.banFile(), &config::read_stream_banFile, &config::stream_banFile,
        [](const uniString::utf8& file, unsigned long sid) { banList::load(file, sid); });
}

void kx_rado2_service::loadRipFiles() {
    forEachListFile(
        globalConfig.ripFile(), &config::read_stream_ripFile, &config::stream_ripFile,
        [](const uniString::utf8& file, unsigned long sid) { ripList::load(file, sid); });
}

void kx_rado2_service::startRelays() {
    for (const config::streamConfig& stream : globalConfig.getRelayList()) {
        startRelay(stream);
    }
}

void kx_rado2_service::setAddresses(uniString::utf8& src, uniString::utf8& dst) {
    src = cleanAddress(globalConfig.srcIP());
    dst = cleanAddress(globalConfig.dstIP());
    serverPortBase = globalConfig.portBase();
    publicHostAddress = dst;
    if (!publicHostAddress.empty()) {
        return;
    }
    char hostName[hostNameBufferSize] = {};
    if (gethostname(hostName, sizeof(hostName) - 1) != 0) {
        logWarning("[MAIN] gethostname() failed");
        return;
    }
    publicHostAddress = socketOps::hostNameToAddressTHROW(hostName, 0);
}

void kx_rado2_service::startListeningServers(const uniString::utf8& src,
                                             const uniString::utf8& dst) {
    const int portBase = globalConfig.portBase();
    auto listen = [](const uniString::utf8& address, int port, int mask) {
        threadedRunner::scheduleRunnable(new microServer(address.hideAsString(), port, mask));
    };
    if (sameAddress(src, dst)) {
        listen(src, portBase + 1, PROTO_LARKSPAN_SOURCE);
        listen(src, portBase, PROTO_ALL);
        return;
    }
    const int srcMask = PROTO_HTTP_PAGES | PROTO_LARKSPAN_SOURCE | PROTO_QUIL2_SOURCE;
    const int dstMask =
        PROTO_HTTP_PAGES | PROTO_LARKSPAN1_CLIENT | PROTO_LARKSPAN2_CLIENT | PROTO_RTMP_CLIENT;
    if (src.empty() != dst.empty()) {
        // One of the two is every address: one listener on portbase serves both sides, giving
        // the connections to the named address that address's mask.
        const bool sourcesNamed = !src.empty();
        threadedRunner::scheduleRunnable(new microServer(portBase, sourcesNamed ? dstMask : srcMask,
                                                         (sourcesNamed ? src : dst).hideAsString(),
                                                         sourcesNamed ? srcMask : dstMask));
        listen(src, portBase + 1, PROTO_LARKSPAN_SOURCE);
        return;
    }
    listen(src, portBase, srcMask);
    listen(src, portBase + 1, PROTO_LARKSPAN_SOURCE);
    listen(dst, portBase, dstMask);
}

void kx_rado2_service::startDirectoryClients() {
    for (runnable* client : directoryHooks::installed().makeClients()) {
        threadedRunner::scheduleRunnable(client);
    }
}

void kx_rado2_service::mainLoop() {
    Win32SyncObject* const events[] = {&stopEvent, &windowChangeEvent, &hangupEvent, &user1Event,
                                       &user2Event};
    constexpr int eventCount = sizeof(events) / sizeof(events[0]);
    setExitRequested(false);
    while (!isExitRequested()) {
        // The other four events are consumed by the wait and have no further effect.
        if (WaitForMultipleObjects(eventCount, events, false, mainLoopWaitMs) == 1) {
            setExitRequested(true);
        }
        flushLoginGuards();     // the failed logins of the last seconds, per address
        flushLimitedLogLines(); // how many peer-caused lines the last seconds left out
        flushListenerLogLines();
    }
    flushLoginGuards(true);
    logInfo("[MAIN] Exiting loop");
    if (globalConfig.configRewrite()) {
        globalConfig.rewriteConfigFile();
    }
}

void kx_rado2_service::shutDown() {
    terminateSources();
    waitForDirectoryClients();
    stopNetworkThreads();
    if (startUpCompleted) {
        saveListFiles();
    }
    closeW3CLog();
    globalConfig.clearAll();
}

void kx_rado2_service::terminateSources() {
    logInfo("[MAIN] Terminating sources");
    streamData::killAllStreams();
    waitWhile([] { return streamData::totalStreams() != 0; });
}

void kx_rado2_service::waitForDirectoryClients() {
    logInfo("[MAIN] Waiting for final YP remsrvs");
    // The network threads still run, so the clients send the removes of the killed streams.
    waitWhile([] { return directoryHooks::installed().yp1PendingRequests() != 0; });
    waitWhile([] { return directoryHooks::installed().yp2PendingRequests() != 0; });
}

void kx_rado2_service::stopNetworkThreads() {
    logInfo("[MAIN] Runner shutdown");
    for (threadedRunner* runner : runners) {
        runner->stop(true);
        if (runner->running()) {
            runner->join();
        }
        delete runner;
    }
    runners.clear();
}

// After every network thread has been joined. A stream configuration that can no longer be
// read must not keep the other steps of shutdown from running.
void kx_rado2_service::saveListFiles() {
    try {
        saveBanFiles();
    } catch (const std::exception& e) {
        logError(e.what());
    }
    try {
        saveRipFiles();
    } catch (const std::exception& e) {
        logError(e.what());
    }
}

void kx_rado2_service::saveBanFiles() {
    if (globalConfig.saveBanListOnExit()) {
        forEachListFile(
            globalConfig.banFile(), &config::read_stream_banFile, &config::stream_banFile,
            [](const uniString::utf8& file, unsigned long sid) { banList::save(file, sid); });
    }
}

void kx_rado2_service::saveRipFiles() {
    if (globalConfig.saveRipListOnExit()) {
        forEachListFile(
            globalConfig.ripFile(), &config::read_stream_ripFile, &config::stream_ripFile,
            [](const uniString::utf8& file, unsigned long sid) { ripList::save(file, sid); });
    }
}

void kx_rado2_service::closeW3CLog() {
    flushListenerLogLines(true); // the listeners' left-out counts, while both logs are open
    w3cLogClose();
}
