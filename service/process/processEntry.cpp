// Verb dispatch and the foreground and daemon runs. Main thread; in the daemon, the forked
// child's main thread. Every thread blocks the process signals; only the signal thread takes
// them, so no signal handler is installed.
#include "service/process/processEntry.h"

#include "foundation/fileUtil.h"
#include "foundation/stringUtil.h"
#include "service/process/daemonMode.h"
#include "service/process/serviceEvents.h"
#include "service/process/signalThread.h"
#include "service/process/stdService.h"

#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The daemon's file-creation mask: no file it makes (the rewritten configuration holds the
// passwords) is writable by the group or readable by others.
constexpr mode_t daemonUmask = 027;

// Runs the service frame between the start and the end of the signal thread.
int runWithSignalThread(std::vector<uniString::utf8>& words) {
    try {
        sigThread.start();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return -1;
    }
    const int result = runService(words);
    // The signal thread may still wait in sigwait (a stop without a signal): wake it.
    pthread_kill(sigThread, SIGTERM);
    sigThread.join();
    return result;
}

} // namespace

uniString::utf8 absoluteConfigPath(const uniString::utf8& path,
                                   const std::string& workingDirectory) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    return workingDirectory + path;
}

int installService() {
    std::cerr << "install not supported on this platform" << stringUtil::eol();
    return -1;
}

int uninstallService() {
    std::cerr << "uninstall not supported on this platform" << stringUtil::eol();
    return -1;
}

int runCommand(std::vector<uniString::utf8>& words) {
    if (words.empty()) {
        return run_run(words);
    }
    const std::string verb = stringUtil::toLower(words[0].hideAsString());
    if (verb == "install") {
        words.erase(words.begin());
        return installService();
    }
    if (verb == "uninstall") {
        words.erase(words.begin());
        return uninstallService();
    }
    if (verb == "daemon") {
        words.erase(words.begin());
        return run_daemon(words);
    }
    if (verb == "run") {
        words.erase(words.begin());
    }
    return run_run(words);
}

int run_run(std::vector<uniString::utf8>& words) {
    if (thread_CORE::standard_signal_block() != 0) {
        std::cerr << "pthread_sigmask failed in run_run()" << stringUtil::eol();
        std::exit(-1);
    }
    return runWithSignalThread(words);
}

namespace {

// Points standard input, output and error at /dev/null.
void detachStandardStreams() {
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) {
        return;
    }
    for (int stream = 0; stream <= 2; ++stream) {
        dup2(devNull, stream);
    }
    if (devNull > 2) {
        close(devNull);
    }
}

} // namespace

int run_daemon(std::vector<uniString::utf8>& words) {
    daemonMode = true;
    ResetEvent(stopEvent);
    if (!words.empty()) {
        try {
            words[0] = absoluteConfigPath(words[0], fileUtil::getCurrentWorkingDirectory());
        } catch (const std::exception&) {
            // Without a working directory the path stays as given.
        }
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid > 0) {
        std::cout << "kx_rado2 going daemon with PID [" << pid << "]" << stringUtil::eol()
                  << std::flush;
        std::exit(0);
    }
    // The parent printed the PID; the daemon lets go of the terminal or pipe it was started
    // from, so that a pipe reader (scripts, ssh, $(...)) sees its end when the parent ends.
    detachStandardStreams();
    setsid();
    if (chdir("/") != 0) {
        // "/" always exists; a failure leaves the daemon in its old folder, which is harmless.
    }
    umask(daemonUmask);
    thread_CORE::standard_signal_block();
    return runWithSignalThread(words);
}
