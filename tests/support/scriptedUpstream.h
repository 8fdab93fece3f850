// Test helper for the relay tests: a small upstream server on 127.0.0.1 (an ephemeral port) that
// answers each connection by a script. It reads the request head, records it and the time it
// arrived, then runs the script on a thread of the connection's own with the connection's
// socket; the script sends whatever answer the test needs (a head, an ICY stream with metadata
// blocks, Quillon messages, garbage) and returns to close the connection. Everything ends when
// the object goes: the sockets are shut down and the threads joined.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

class scriptedUpstream {
public:
    struct connection_t {
        int fd = -1;
        size_t index = 0;    // 0 for the first connection
        std::string request; // the request head, up to and including its empty line
        const std::atomic<bool>* stopping = nullptr;

        bool send(const std::string& bytes) const;
        // Sends bytes at about bytesPerSecond in pieces of at most piece bytes, until done or
        // the upstream stops or the peer leaves; false in the last two cases.
        bool sendPaced(const std::string& bytes, size_t bytesPerSecond, size_t piece = 4096) const;
        // Waits until the peer closes the connection or the upstream stops.
        void holdOpen() const;
        bool stopped() const { return stopping->load(); }
    };
    using script_t = std::function<void(connection_t&)>;

    explicit scriptedUpstream(script_t script);
    ~scriptedUpstream();
    scriptedUpstream(const scriptedUpstream&) = delete;
    scriptedUpstream& operator=(const scriptedUpstream&) = delete;

    int port() const { return listenPort; }
    std::string url(const std::string& path = "/") const;
    size_t connections() const;
    std::vector<std::string> requests() const;
    // When each connection's request head arrived.
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;
    // Waits until at least n connections sent their request head.
    bool waitForConnections(size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void acceptLoop();
    void serve(int fd, size_t index);

    script_t script;
    int listenFd = -1;
    int listenPort = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex lock;
    std::vector<int> openFds;
    std::vector<std::string> heads;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<std::thread> threads;
    std::thread acceptor;
};

// One ICY metadata block: the length byte and the text padded with zero bytes to 16-byte units
// (the empty text gives the single byte 0).
std::string icyMetadataBlock(const std::string& text);

// An ICY stream body: the audio with a metadata block after every metaint bytes; block n (0
// for the first) carries blockText(n).
std::string icyInterleaved(const std::string& audio, size_t metaint,
                           const std::function<std::string(size_t)>& blockText);

} // namespace kxtest
