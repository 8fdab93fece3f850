// hostileLoad: the hostile-peer benchmark. It starts the server on a fresh configuration with
// free ports on 127.0.0.1, feeds one 128 kbit/s stream from a paced v1 source, keeps one player
// listening and asks for /index.html four times a second, and then runs the flood cases one
// after another: peers trickling a head one byte a second, peers sending fat heads (99 lines of
// 2000 bytes), idle connections that send nothing, Quillon 2.1 peers that get the cipher key and
// trickle their login a byte a second, a loop of connections that reset at once, a loop of
// listeners that connect and leave at once, a logged-in source sending malformed and then
// well-formed 16 kB title documents flat out, title updates of 1800 bytes flat out, and (each on
// a second server that relays a stream from it) a hostile Quillon upstream sending malformed
// documents flat out and a v1 upstream with a new title every 16 bytes of audio. For each case
// it prints the server's peak resident memory, the
// descriptors it holds at the end of the case (its peers still connected), the player's rate,
// the page latency and how much the log and the W3C log grew.
// Not a test: it prints figures.
//
// Then, on servers of their own: a Quillon upstream sending 1.1 kB documents with nested
// entities twice a second and a v1 upstream with a new 4000-byte title every 8192 bytes, each
// with 20 players on the relayed stream; listeners connecting and leaving from 1000 addresses
// in turn; and a server that loads a 10 MB ban file (how long until it listens).
//
// Usage: hostileLoad --server PATH [--seconds 15] [--limit 10] [--slow 1500] [--fat 3000]
//                    [--idle 20000] [--resetters 4] [--quiltrickle 3000] [--leavers 4]
//                    [--banlines 419541] [--addresses 1000] [--banonly 1]
// (--limit: the server's autodumpsourcetime, the time a head may take)
#include "benchServer.h"
#include "hostileMetadata.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace benchSupport;

constexpr auto pageInterval = std::chrono::milliseconds(250);
constexpr auto settleTime = std::chrono::seconds(3);
constexpr unsigned connectsInFlight = 256; // connection attempts open at once

bool sendText(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
}

// A blocking connection from the source address, with a receive time-out; -1 on failure.
int connectBlocking(int port, const char* from = "127.0.0.1", int timeoutSeconds = 10) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = loopback(0, from);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    timeval tv = {timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sa = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// --- the well-behaved peers: a paced source, a player and the page probe ---

class backgroundPeers {
public:
    explicit backgroundPeers(int base) : base(base), source(base + 1) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        threads.emplace_back([this] { listen(); });
        threads.emplace_back([this] { askForPages(); });
    }
    ~backgroundPeers() {
        stopping = true;
        for (std::thread& t : threads) {
            t.join();
        }
    }

    // Starts a measuring window.
    void startWindow() {
        std::lock_guard<std::mutex> guard(lock);
        windowStart = steadyClock::now();
        windowBytes = 0;
        latencies.clear();
        pageFailures = 0;
    }
    struct window_t {
        double listenerRate = 0;
        double medianPageMs = 0;
        double slowestPageMs = 0;
        unsigned pageFailures = 0;
        size_t pages = 0;
    };
    window_t endWindow() {
        std::lock_guard<std::mutex> guard(lock);
        window_t w;
        w.listenerRate = static_cast<double>(windowBytes) / secondsSince(windowStart);
        std::vector<double> sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        w.pages = sorted.size();
        if (!sorted.empty()) {
            w.medianPageMs = sorted[sorted.size() / 2];
            w.slowestPageMs = sorted.back();
        }
        w.pageFailures = pageFailures;
        return w;
    }

private:
    void listen() {
        const int fd = connectBlocking(base, "127.0.0.1", 1);
        sendText(fd, "GET / HTTP/1.0\r\nUser-Agent: BenchPlayer/1\r\n\r\n");
        char buffer[16384];
        while (!stopping) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n == 0) {
                break;
            }
            if (n > 0) {
                std::lock_guard<std::mutex> guard(lock);
                windowBytes += static_cast<size_t>(n);
            }
        }
        close(fd);
    }
    void askForPages() {
        while (!stopping) {
            const auto asked = steadyClock::now();
            const int fd = connectBlocking(base, "127.0.0.1", 10);
            bool ok = fd >= 0 && sendText(fd, "GET /index.html HTTP/1.0\r\n\r\n");
            std::string answer;
            char buffer[8192];
            while (ok) {
                const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    ok = n == 0;
                    break;
                }
                answer.append(buffer, static_cast<size_t>(n));
            }
            if (fd >= 0) {
                close(fd);
            }
            ok = ok && answer.rfind("HTTP/1.", 0) == 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (ok) {
                    latencies.push_back(secondsSince(asked) * 1000);
                } else {
                    ++pageFailures;
                }
            }
            std::this_thread::sleep_until(asked + pageInterval);
        }
    }

    int base;
    pacedSource source;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
    std::mutex lock;
    steadyClock::time_point windowStart = steadyClock::now();
    size_t windowBytes = 0;
    std::vector<double> latencies;
    unsigned pageFailures = 0;
};

// --- the hostile crowd: many connections on one epoll loop ---

// What each connection of a crowd does once connected: trickle a request head a byte a second,
// send a fat head, send nothing, or ask for the Quillon 2.1 cipher key and then trickle the
// login a byte a second.
enum class behaviour_t { trickle, fatHead, idle, quillonTrickle };

class crowd {
public:
    crowd(int port, const char* from, unsigned count, behaviour_t what)
        : port(port), from(from), count(count), what(what), epoll(epoll_create1(0)) {
        if (what == behaviour_t::fatHead) {
            payload = "GET / HTTP/1.1\r\n";
            for (int i = 0; i < 99; ++i) {
                payload += "X-" + std::to_string(i) + ": " + std::string(1992, 'f') + "\r\n";
            }
        } else if (what == behaviour_t::quillonTrickle) {
            payload = detail::quillonFrame(0x1009, "2.1", 4);
            const std::string login = "2.1:1:bench:" + std::string(64, 'a');
            trickled = detail::quillonFrame(0x1001, login.c_str(), login.size() + 1);
        } else {
            payload = "GET / HTTP/1.1\r\nX-Slow: ";
            trickled = "x";
        }
    }
    ~crowd() {
        for (auto& entry : peers) {
            close(entry.first);
        }
        close(epoll);
    }

    // Runs the crowd for the window: opens the connections, keeps each doing its part, and
    // counts those the server closed.
    void run(double seconds) {
        const auto start = steadyClock::now();
        auto nextTrickle = start + std::chrono::seconds(1);
        epoll_event events[512];
        while (secondsSince(start) < seconds) {
            while (opened < count && connecting < connectsInFlight) {
                openOne();
            }
            const int n = epoll_wait(epoll, events, 512, 50);
            for (int i = 0; i < n; ++i) {
                handle(events[i].data.fd, events[i].events);
            }
            if (!trickled.empty() && steadyClock::now() >= nextTrickle) {
                nextTrickle += std::chrono::seconds(1);
                for (auto& entry : peers) {
                    peer_t& peer = entry.second;
                    if (peer.connected && peer.sent >= payload.size()) {
                        send(entry.first, &trickled[peer.trickled++ % trickled.size()], 1,
                             MSG_NOSIGNAL);
                    }
                }
            }
        }
    }
    unsigned openedCount() const { return opened; }
    unsigned droppedCount() const { return dropped; }
    unsigned failedCount() const { return failed; }

private:
    struct peer_t {
        bool connected = false;
        size_t sent = 0;     // of the payload
        size_t trickled = 0; // bytes trickled after it
    };

    void openOne() {
        ++opened;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            ++failed;
            return;
        }
        sockaddr_in local = loopback(0, from);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        sockaddr_in sa = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 &&
            errno != EINPROGRESS) {
            ++failed;
            close(fd);
            return;
        }
        peers[fd] = peer_t();
        ++connecting;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    void forget(int fd, bool byServer) {
        auto found = peers.find(fd);
        if (found == peers.end()) {
            return;
        }
        if (!found->second.connected) {
            --connecting;
            ++failed;
        } else if (byServer) {
            ++dropped;
        }
        peers.erase(found);
        close(fd);
    }
    void handle(int fd, uint32_t flags) {
        auto found = peers.find(fd);
        if (found == peers.end()) {
            return;
        }
        peer_t& peer = found->second;
        if (flags & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
            forget(fd, true);
            return;
        }
        if (!peer.connected && (flags & EPOLLOUT)) {
            peer.connected = true;
            --connecting;
            if (what == behaviour_t::idle) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.fd = fd;
                epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
                return;
            }
        }
        if ((flags & EPOLLOUT) && peer.sent < payload.size()) {
            const ssize_t n =
                send(fd, payload.data() + peer.sent, payload.size() - peer.sent, MSG_NOSIGNAL);
            if (n > 0) {
                peer.sent += static_cast<size_t>(n);
            }
            if (peer.sent >= payload.size()) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.fd = fd;
                epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
            }
        }
        if (flags & EPOLLIN) {
            char buffer[4096];
            if (recv(fd, buffer, sizeof(buffer), 0) <= 0) {
                forget(fd, true);
            }
        }
    }

    int port;
    const char* from;
    unsigned count;
    behaviour_t what;
    int epoll;
    std::string payload;
    std::string trickled; // sent a byte a second once the payload is out (again and again)
    std::map<int, peer_t> peers;
    unsigned opened = 0;
    unsigned connecting = 0;
    unsigned dropped = 0;
    unsigned failed = 0;
};

// Connects from the address again and again, from several threads, for the window; visit
// does what the peer does with each connection and closes it, and says whether it counts.
// Returns how many counted.
unsigned connectionLoop(int port, const char* from, unsigned threads, double seconds,
                        const std::function<bool(int)>& visit) {
    std::atomic<unsigned> done{0};
    std::vector<std::thread> loops;
    for (unsigned t = 0; t < threads; ++t) {
        loops.emplace_back([&] {
            const auto start = steadyClock::now();
            while (secondsSince(start) < seconds) {
                const int fd = connectBlocking(port, from, 2);
                if (fd >= 0 && visit(fd)) {
                    ++done;
                }
            }
        });
    }
    for (std::thread& t : loops) {
        t.join();
    }
    return done.load();
}

// Connects and resets at once.
unsigned resetLoop(int port, unsigned threads, double seconds) {
    return connectionLoop(port, "127.0.0.5", threads, seconds, [](int fd) {
        const linger abort = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        close(fd);
        return true;
    });
}

// Listeners that connect, take the reply's first bytes and leave; returns how many came and
// went.
unsigned leaveLoop(int port, unsigned threads, double seconds) {
    return connectionLoop(port, "127.0.0.7", threads, seconds, [](int fd) {
        char reply[512];
        const bool played = sendText(fd, "GET / HTTP/1.0\r\nUser-Agent: LeaveLoop/1\r\n\r\n") &&
                            recv(fd, reply, sizeof reply, 0) > 0;
        close(fd);
        return played;
    });
}

// --- the cases ---

struct options_t {
    std::string server;
    double seconds = 15;
    int limit = 10;
    unsigned slow = 1500;
    unsigned fat = 3000;
    unsigned idle = 20000;
    unsigned resetters = 4;
    unsigned quillonTricklers = 3000;
    unsigned leavers = 4;
    unsigned long banLines = 419541; // about 10 MB
    unsigned addresses = 1000;
    bool banFileOnly = false; // --banonly 1: only the ban file case
};

void printHeader() {
    std::printf("%-28s %8s %8s %9s %8s %12s %14s %14s %9s\n", "case", "peers", "dropped",
                "peak RSS", "fds", "player B/s", "page ms", "log growth", "W3C log");
    std::printf("%-28s %8s %8s %9s %8s %12s %14s %14s %9s\n", "", "", "", "MiB", "", "(16000 due)",
                "median/max", "lines/KiB", "KiB");
}

void runCase(const char* name, serverUnderTest& server, backgroundPeers& peers,
             const std::function<void(unsigned&, unsigned&, unsigned&)>& flood) {
    long bytesBefore = 0;
    long linesBefore = 0;
    server.logSize(bytesBefore, linesBefore);
    const long w3cBefore = server.w3cSize();
    std::atomic<bool> sampling{true};
    std::atomic<double> peakMB{0};
    std::thread sampler([&] {
        while (sampling) {
            peakMB = std::max(peakMB.load(), server.residentMB());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    peers.startWindow();
    unsigned count = 0;
    unsigned dropped = 0;
    // The descriptors the server holds at the window's end: a case whose peers leave with it
    // counts them before they go.
    unsigned descriptorsLeft = 0;
    flood(count, dropped, descriptorsLeft);
    descriptorsLeft = descriptorsLeft != 0 ? descriptorsLeft : server.openDescriptors();
    const backgroundPeers::window_t w = peers.endWindow();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the left-out counts are written
    sampling = false;
    sampler.join();
    long bytesAfter = 0;
    long linesAfter = 0;
    server.logSize(bytesAfter, linesAfter);
    char latency[32];
    std::snprintf(latency, sizeof(latency), "%.0f/%.0f%s", w.medianPageMs, w.slowestPageMs,
                  w.pageFailures ? "!" : "");
    char growth[32];
    std::snprintf(growth, sizeof(growth), "%ld/%.0f", linesAfter - linesBefore,
                  static_cast<double>(bytesAfter - bytesBefore) / 1024);
    std::printf("%-28s %8u %8u %9.1f %8u %12.0f %14s %14s %9.0f\n", name, count, dropped,
                peakMB.load(), descriptorsLeft, w.listenerRate, latency, growth,
                static_cast<double>(server.w3cSize() - w3cBefore) / 1024);
    if (w.pageFailures) {
        std::printf("%-28s %u of %zu page requests failed\n", "", w.pageFailures,
                    w.pageFailures + w.pages);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(settleTime);
}

options_t parseOptions(int argc, char** argv) {
    options_t o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--server") {
            o.server = value;
        } else if (key == "--seconds") {
            o.seconds = std::stod(value);
        } else if (key == "--limit") {
            o.limit = std::stoi(value);
        } else if (key == "--slow") {
            o.slow = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--fat") {
            o.fat = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--idle") {
            o.idle = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--resetters") {
            o.resetters = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--leavers") {
            o.leavers = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--banlines") {
            o.banLines = std::stoul(value);
        } else if (key == "--banonly") {
            o.banFileOnly = value == "1";
        } else if (key == "--addresses") {
            o.addresses = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--quiltrickle") {
            o.quillonTricklers = static_cast<unsigned>(std::stoul(value));
        } else {
            fail("unknown option " + key);
        }
    }
    if (o.server.empty()) {
        fail("usage: hostileLoad --server PATH [--seconds S] [--limit S] [--slow N] [--fat N] "
             "[--idle N] [--resetters N] [--quiltrickle N] [--leavers N] [--banlines N] "
             "[--addresses N] [--banonly 1]");
    }
    return o;
}

// A metadata flood on a server of its own (the memory one flood leaves behind would count in the
// next one's peak), with a player and the page probe of its own; flood(base, tooBig) sends for
// the window and returns the documents or titles sent.
using metadataFlood_t = std::function<unsigned long(int, const std::function<bool()>&)>;
void runMetadataCase(const options_t& o, const char* name, const std::vector<std::string>& lines,
                     const metadataFlood_t& flood) {
    std::vector<std::string> configuration = {"maxuser=100",
                                              "autodumpsourcetime=" + std::to_string(o.limit)};
    configuration.insert(configuration.end(), lines.begin(), lines.end());
    int base = 0;
    const std::unique_ptr<serverUnderTest> started = startOnFreePorts(
        [&](int port) { return std::make_unique<serverUnderTest>(o.server, port, configuration); },
        {0, 1}, base);
    serverUnderTest& server = *started;
    backgroundPeers peers(base);
    auto tooBig = [&server] { return server.residentMB() > floodMemoryBoundMB; };
    runCase(name, server, peers, [&](unsigned& n, unsigned& d, unsigned&) {
        n = static_cast<unsigned>(flood(base, tooBig));
        d = 0;
    });
}

// Players of the relayed stream (/relayed), each connecting again when it is closed (the
// stream appears once the relay is connected), until stopped.
class relayedPlayers {
public:
    relayedPlayers(int port, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([this, port] {
                while (!stopping) {
                    const int fd = connectBlocking(port, "127.0.0.8", 1);
                    if (fd < 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        continue;
                    }
                    sendText(fd, "GET /relayed HTTP/1.0\r\nIcy-MetaData: 1\r\n"
                                 "User-Agent: RelayedPlayer/1\r\n\r\n");
                    char buffer[16384];
                    while (!stopping) {
                        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                            break;
                        }
                    }
                    close(fd);
                    if (!stopping) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    }
                }
            });
        }
    }
    ~relayedPlayers() {
        stopping = true;
        for (std::thread& t : threads) {
            t.join();
        }
    }

private:
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
};

// Stream 2 relayed from the hostile upstream (asked again every second while it refuses), with
// players of its own on the relayed stream.
void runUpstreamCase(const options_t& o, const char* name, hostileUpstream::kind_t kind,
                     unsigned players = 0) {
    hostileUpstream upstream(kind);
    runMetadataCase(o, name,
                    {"relayreconnecttime=1", "streamid_2=2", "streampath_2=/relayed",
                     "streamrelayurl_2=http://127.0.0.1:" + std::to_string(upstream.port()) + "/"},
                    [&](int base, const std::function<bool()>& tooBig) {
                        upstream.startFlooding(tooBig);
                        relayedPlayers listening(base, players);
                        std::this_thread::sleep_for(seconds_d(o.seconds));
                        upstream.stopFlooding();
                        return upstream.documentsSent();
                    });
}

// Listeners that connect and leave at once, from many addresses in turn (127.0.1.1 on).
unsigned manyAddressLoop(int port, unsigned addresses, unsigned threads, double seconds) {
    std::atomic<unsigned> next{0};
    std::vector<std::string> from;
    for (unsigned a = 0; a < addresses; ++a) {
        from.push_back("127.0." + std::to_string(1 + a / 250) + "." + std::to_string(1 + a % 250));
    }
    std::atomic<unsigned> done{0};
    std::vector<std::thread> loops;
    for (unsigned t = 0; t < threads; ++t) {
        loops.emplace_back([&] {
            const auto start = steadyClock::now();
            while (secondsSince(start) < seconds) {
                const int fd = connectBlocking(port, from[next++ % from.size()].c_str(), 2);
                if (fd < 0) {
                    continue;
                }
                char reply[512];
                if (sendText(fd, "GET / HTTP/1.0\r\nUser-Agent: LeaveLoop/1\r\n\r\n") &&
                    recv(fd, reply, sizeof reply, 0) > 0) {
                    ++done;
                }
                close(fd);
            }
        });
    }
    for (std::thread& t : loops) {
        t.join();
    }
    return done.load();
}

// A server that loads a ban file of the given lines at start: how long until it listens, then
// a quiet window of its player and pages (every connection asks the list).
void runBanFileCase(const options_t& o) {
    char path[] = "/tmp/hostileBanXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        fail("no temporary ban file");
    }
    std::string text;
    for (unsigned long i = 0; i < o.banLines; ++i) {
        text += "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                std::to_string(i & 255) + ";255;bench entry " + std::to_string(i) + "\n";
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        unlink(path);
        fail("could not write the ban file");
    }
    const auto asked = steadyClock::now();
    int base = 0;
    const std::unique_ptr<serverUnderTest> started = startOnFreePorts(
        [&](int port) {
            return std::make_unique<serverUnderTest>(
                o.server, port,
                std::vector<std::string>{"maxuser=100", std::string("banfile=") + path});
        },
        {0, 1}, base);
    const double startSeconds = secondsSince(asked);
    serverUnderTest& server = *started;
    backgroundPeers peers(base);
    char name[64];
    std::snprintf(name, sizeof(name), "ban file %.1f MB", static_cast<double>(text.size()) / 1e6);
    runCase(name, server, peers, [&](unsigned& n, unsigned& d, unsigned&) {
        std::this_thread::sleep_for(seconds_d(o.seconds));
        n = static_cast<unsigned>(o.banLines);
        d = 0;
    });
    std::printf("%-28s listening %.1f s after the start (%lu lines)\n", "", startSeconds,
                o.banLines);
    unlink(path);
}

int runBenchmark(int argc, char** argv) {
    const options_t o = parseOptions(argc, argv);
    if (o.banFileOnly) {
        printHeader();
        runBanFileCase(o);
        return 0;
    }
    // The tool and the server (which inherits the limit) each hold one end of every idle peer.
    const unsigned limit = raiseDescriptorLimit(65536);
    const unsigned idle = std::min(o.idle, limit > 200 ? limit - 200 : 0);
    int base = 0;
    const std::unique_ptr<serverUnderTest> started = startOnFreePorts(
        [&](int port) {
            return std::make_unique<serverUnderTest>(
                o.server, port,
                std::vector<std::string>{"maxuser=100",
                                         "autodumpsourcetime=" + std::to_string(o.limit)});
        },
        {0, 1}, base);
    serverUnderTest& server = *started;
    backgroundPeers peers(base);
    std::printf("hostileLoad: a head may take %d s; each case runs %.0f s\n", o.limit, o.seconds);
    printHeader();
    runCase("quiet (no flood)", server, peers, [&](unsigned& n, unsigned& d, unsigned&) {
        std::this_thread::sleep_for(seconds_d(o.seconds));
        n = d = 0;
    });
    auto crowdCase = [&](unsigned count, const char* from, behaviour_t what) {
        return [&, count, from, what](unsigned& n, unsigned& d, unsigned& held) {
            crowd c(base, from, count, what);
            c.run(o.seconds);
            n = c.openedCount() - c.failedCount();
            d = c.droppedCount();
            held = server.openDescriptors();
        };
    };
    runCase("slow peers (1 byte/s)", server, peers,
            crowdCase(o.slow, "127.0.0.2", behaviour_t::trickle));
    runCase("fat heads (99 x 2000 B)", server, peers,
            crowdCase(o.fat, "127.0.0.3", behaviour_t::fatHead));
    runCase("idle connections", server, peers, crowdCase(idle, "127.0.0.4", behaviour_t::idle));
    runCase("trickling Quillon logins", server, peers,
            crowdCase(o.quillonTricklers, "127.0.0.6", behaviour_t::quillonTrickle));
    runCase("reset loop", server, peers, [&](unsigned& n, unsigned& d, unsigned&) {
        n = resetLoop(base, o.resetters, o.seconds);
        d = n;
    });
    runCase("listeners connect and leave", server, peers, [&](unsigned& n, unsigned& d, unsigned&) {
        n = leaveLoop(base, o.leavers, o.seconds);
        d = 0;
    });
    runCase("1000 addresses connect+leave", server, peers,
            [&](unsigned& n, unsigned& d, unsigned&) {
                n = manyAddressLoop(base, o.addresses, o.leavers, o.seconds);
                d = 0;
            });
    runMetadataCase(o, "malformed documents (src)", {}, [&](int port, const auto& tooBig) {
        return documentSource(port, 2, o.seconds, tooBig, true);
    });
    runMetadataCase(o, "16 kB documents (src)", {}, [&](int port, const auto& tooBig) {
        return documentSource(port, 2, o.seconds, tooBig, false);
    });
    runMetadataCase(o, "title updates of 1800 B", {}, [&](int port, const auto& tooBig) {
        return titleUpdateFlood(port, 4, o.seconds, tooBig);
    });
    runUpstreamCase(o, "hostile Quillon upstream", hostileUpstream::kind_t::quillonDocuments);
    runUpstreamCase(o, "v1 upstream, title every 16 B",
                    hostileUpstream::kind_t::v1TitleEveryInterval);
    runUpstreamCase(o, "entity documents, 20 players", hostileUpstream::kind_t::quillonEntities,
                    20);
    runUpstreamCase(o, "4 kB title churn, 20 players", hostileUpstream::kind_t::v1TitleChurn, 20);
    runBanFileCase(o);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    try {
        return runBenchmark(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hostileLoad: %s\n", e.what());
        return 1;
    }
}
