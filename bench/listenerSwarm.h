// listenerSwarm: N listener connections to one server, spread over a few worker threads that
// each drive their share with an epoll set of their own (one loop cannot keep up with
// thousands of sockets and would then measure itself). Listener i plays stream i % streams + 1,
// as the player kind the mix gives it (listenerKind.h; the kinds take turns stream by stream).
// The connections open at a fixed rate (the ramp); each records when its first audio byte came,
// how many audio bytes it received in the measuring window and the longest gap between bytes
// there. The main thread starts the swarm, opens and closes the window and reads the figures
// after stop(), when no worker runs.
#pragma once

#include "benchServer.h"
#include "listenerKind.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace benchSupport {

struct listener_t {
    int fd = -1;
    unsigned stream = 1;
    const listenerKind* kind = nullptr;
    const std::string* request = nullptr;   // what its kind sends for its stream
    std::unique_ptr<listenerReader> reader; // made when it opens
    steadyClock::time_point due;            // when the ramp opens it
    steadyClock::time_point connectStart;
    double firstByteSeconds = -1; // after connectStart
    bool requestSent = false;
    bool headDone = false;
    bool dropped = false;
    size_t bytes = 0; // audio bytes
    size_t bytesAtWindowStart = 0;
    size_t bytesAtWindowEnd = 0;
    steadyClock::time_point lastByte;
    double longestGap = 0; // seconds, inside the window
};

struct swarmFigures {
    unsigned listeners = 0;
    unsigned connected = 0;
    unsigned dropped = 0;
    unsigned stalled = 0;
    double minShare = 0;
    double medianShare = 0;
    double firstByteP50 = 0;
    double firstByteP99 = 0;
    double firstByteMax = 0;
};

class swarmWorker;

class listenerSwarm {
public:
    // Opens rate connections a second to the port, from now on; a listener of stream s asks
    // for paths[s - 1], with ICY metadata when metadata is set.
    listenerSwarm(int port, const std::vector<std::string>& paths,
                  const std::vector<const listenerKind*>& mix, unsigned count, double rate,
                  bool metadata);
    ~listenerSwarm();
    listenerSwarm(const listenerSwarm&) = delete;
    listenerSwarm& operator=(const listenerSwarm&) = delete;

    // Waits until every listener has its reply head or was lost, at most limitSeconds from
    // the ramp's start (a server that accepts slowly leaves some still connecting); the
    // seconds the ramp took.
    double waitUntilConnected(double limitSeconds);
    void openWindow();
    void closeWindow();
    void stop();
    // After stop(): the figures, each listener's share taken against the audio bytes its
    // stream's source wrote in the window.
    swarmFigures figures(const std::vector<size_t>& sourceBytesInWindow, double stallSeconds) const;

private:
    std::vector<std::string> requests; // [kind in the mix][stream - 1], flattened
    std::vector<std::unique_ptr<swarmWorker>> workers;
    std::vector<std::thread> threads;
    std::atomic<int> phase{0}; // 0 ramp and settle, 1 window open, 2 window closed, 3 stop
    steadyClock::time_point rampStart;
};

} // namespace benchSupport
