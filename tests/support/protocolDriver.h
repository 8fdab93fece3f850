// Test helpers for protocol objects driven on the test's own thread: stepping a runnable the
// way a network thread does (again at once while it asks to run again), waiting on the sockets
// its result names, loading a configuration from lines, and reading what a peer receives.
#pragma once

#include "config/config.h"
#include "service/runner/runnable.h"
#include "support/tempFolder.h"

#include <chrono>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace kxtest {

// Clears the process configuration and loads the lines as a configuration file.
inline void loadConfigLines(const std::vector<std::string>& lines) {
    tempFolder folder;
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    tempFolder::write(folder / "test.conf", text);
    globalConfig.clearAll();
    globalConfig.load(uniString::utf8(folder / "test.conf"));
}

inline void makeNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// What stepping a runnable came to.
struct stepOutcome_t {
    bool done = false;
    bool threw = false;
    std::string error; // the exception's text
    runnable::timeSliceResult last;
};

// One pass of a network thread over this runnable. The test thread must own it, as a network
// thread owns what it steps: it does when it made the runnable; else adoptOnThisThread first.
// Like a network thread it first takes the wake-up mark, so r.wakeUpPending() afterwards tells
// whether something woke the runnable since the step began.
inline stepOutcome_t stepOnce(runnable& r) {
    stepOutcome_t outcome;
    r.wakeUpHandle().takePending();
    try {
        do {
            outcome.last = r.timeSliceOnOwnerThread();
        } while (outcome.last.runAgain && !outcome.last.done);
        outcome.done = outcome.last.done;
    } catch (const std::exception& e) {
        outcome.threw = true;
        outcome.error = e.what();
    }
    return outcome;
}

// Waits up to waitMs for a socket of the result (its time-out not considered).
inline void waitOn(const runnable::timeSliceResult& result, int waitMs) {
    std::vector<pollfd> fds;
    for (int fd : result.readSet) {
        fds.push_back({fd, POLLIN, 0});
    }
    for (int fd : result.writeSet) {
        fds.push_back({fd, POLLOUT, 0});
    }
    poll(fds.data(), fds.size(), waitMs);
}

// The same for the runnable whose result it is: the socket it watches for its peer's close
// counts too, and a close (or reset) seen there marks the runnable, as its network thread does.
inline void waitOn(runnable& r, const runnable::timeSliceResult& result, int waitMs) {
    std::vector<pollfd> fds;
    for (int fd : result.readSet) {
        fds.push_back({fd, POLLIN, 0});
    }
    for (int fd : result.writeSet) {
        fds.push_back({fd, POLLOUT, 0});
    }
    if (result.closeWatch >= 0) {
        fds.push_back({result.closeWatch, POLLRDHUP, 0});
    }
    poll(fds.data(), fds.size(), waitMs);
    if (result.closeWatch >= 0 && (fds.back().revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        r.markPeerCloseSeen();
    }
}

// Passes until the runnable is done or threw, or passes run out; between passes it waits on
// the sockets the last result named (at most waitMs each).
inline stepOutcome_t drive(runnable& r, int passes = 50, int waitMs = 20) {
    stepOutcome_t outcome;
    for (int i = 0; i < passes; ++i) {
        outcome = stepOnce(r);
        if (outcome.done || outcome.threw) {
            return outcome;
        }
        waitOn(r, outcome.last, waitMs);
    }
    return outcome;
}

// Like drive, but stops as soon as the condition holds after a pass.
template <typename Condition>
inline stepOutcome_t driveUntil(runnable& r, Condition condition, int passes = 400,
                                int waitMs = 20) {
    stepOutcome_t outcome;
    for (int i = 0; i < passes; ++i) {
        outcome = stepOnce(r);
        if (outcome.done || outcome.threw || condition()) {
            return outcome;
        }
        waitOn(r, outcome.last, waitMs);
    }
    return outcome;
}

// Everything the peer can read within the time, up to the end of the connection.
inline std::string readAvailable(int fd, int waitMs = 50) {
    std::string text;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, waitMs) > 0) {
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// True when the peer has closed its end (a read gives end of file within the time).
inline bool peerClosed(int fd, int waitMs = 200) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0) {
            return true;
        }
        if (n < 0 || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

} // namespace kxtest
