// listenerLoad: a load benchmark of the v1 road. For each listener count N it starts the
// server on a fresh configuration with free ports on 127.0.0.1, feeds one 128 kbit/s stream
// from a paced v1 source, opens N listener connections driven by one epoll loop, and measures
// over a fixed window: the share of the stream each listener received (minimum and median),
// listeners that stalled or were dropped, the time to the first audio byte, and the server's
// CPU seconds and peak resident memory. Not a test: it prints figures.
//
// Usage: listenerLoad --server PATH [--listeners 100,1000,5000] [--seconds 20] [--in-flight 8]
// (--in-flight: connection attempts open at once while connecting; larger values test bursts)
#include "benchServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace benchSupport;

constexpr int defaultConnectsInFlight = 8; // kept from earlier runs, so figures compare
constexpr double stallSeconds = 3.0;       // no byte for this long counts as stalled
constexpr auto sourceLeadTime = std::chrono::seconds(2);
constexpr auto settleTime = std::chrono::seconds(3);
constexpr unsigned workerThreads = 4; // listener threads of the tool

// --- the listeners ---

struct listener_t {
    int fd = -1;
    steadyClock::time_point connectStart;
    double firstByteSeconds = -1; // after connectStart
    std::string head;
    bool headDone = false;
    bool dropped = false;
    size_t bytes = 0; // audio bytes
    size_t bytesAtWindowStart = 0;
    steadyClock::time_point lastByte;
};

struct results_t {
    unsigned listeners = 0;
    unsigned connected = 0;
    double minShare = 0;
    double medianShare = 0;
    unsigned stalled = 0;
    unsigned dropped = 0;
    double medianFirstByte = 0;
    double maxFirstByte = 0;
    double connectSeconds = 0;
    double cpuSeconds = 0;
    double cpuInWindow = 0;
    double peakMB = 0;
};

// One share of the listeners on one thread with its own epoll set: a single loop cannot keep
// up with thousands of sockets at 50 reads a second each, and would then measure itself.
class swarmWorker {
public:
    swarmWorker(int port_, unsigned count, int inFlightLimit_)
        : port(port_), inFlightLimit(inFlightLimit_), all(count) {
        epollFd = epoll_create1(0);
    }
    ~swarmWorker() {
        for (listener_t& l : all) {
            if (l.fd >= 0) {
                close(l.fd);
            }
        }
        close(epollFd);
    }
    swarmWorker(const swarmWorker&) = delete;
    swarmWorker& operator=(const swarmWorker&) = delete;

    // Opens every connection of the share, a few at a time, until each has its reply head.
    void connectAll(steadyClock::time_point start) {
        size_t next = 0;
        while (headsDone + failed < all.size()) {
            while (next < all.size() && inFlight < inFlightLimit) {
                open(next++);
            }
            poll(100);
            if (secondsSince(start) > 300) {
                fail("connecting the listeners took longer than 300 seconds");
            }
        }
    }

    void run(steadyClock::time_point end) {
        while (steadyClock::now() < end) {
            poll(50);
        }
    }

    const std::vector<listener_t>& listeners() const { return all; }
    std::vector<listener_t>& listeners() { return all; }

private:
    void open(size_t i) {
        listener_t& l = all[i];
        l.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (l.fd < 0) {
            fail(std::string("socket: ") + std::strerror(errno));
        }
        l.connectStart = steadyClock::now();
        sockaddr_in sa = loopback(port);
        if (connect(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 &&
            errno != EINPROGRESS) {
            fail(std::string("connect: ") + std::strerror(errno));
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, l.fd, &ev);
        ++inFlight;
    }

    void poll(int waitMs) {
        epoll_event events[1024];
        const int n = epoll_wait(epollFd, events, 1024, waitMs);
        for (int k = 0; k < n; ++k) {
            handle(all[events[k].data.u64], events[k].data.u64, events[k].events);
        }
    }

    void lose(listener_t& l) {
        if (!l.dropped) {
            l.dropped = true;
            epoll_ctl(epollFd, EPOLL_CTL_DEL, l.fd, nullptr);
            close(l.fd);
            l.fd = -1;
            if (!l.headDone) {
                --inFlight;
                ++failed;
            }
        }
    }

    void handle(listener_t& l, size_t index, uint32_t events) {
        if (l.dropped) {
            return;
        }
        if (events & EPOLLOUT) {
            static const std::string request =
                "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: listenerLoad/1\r\n\r\n";
            if (!sendAll(l.fd, request.data(), request.size())) {
                lose(l);
                return;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = index;
            epoll_ctl(epollFd, EPOLL_CTL_MOD, l.fd, &ev);
        }
        if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
            return;
        }
        for (;;) {
            const ssize_t r = recv(l.fd, buffer, sizeof(buffer), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                lose(l);
                return;
            }
            if (r < 0) {
                return;
            }
            take(l, buffer, static_cast<size_t>(r));
            if (static_cast<size_t>(r) < sizeof(buffer)) {
                return; // drained: the level-triggered set reports the socket again if not
            }
        }
    }

    void take(listener_t& l, const char* data, size_t n) {
        if (!l.headDone) {
            const size_t before = l.head.size();
            l.head.append(data, n);
            const size_t end = l.head.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            if (l.head.rfind("ICY 200 OK", 0) != 0) {
                fail("a listener was refused: " + l.head.substr(0, l.head.find('\r')));
            }
            l.headDone = true;
            --inFlight;
            ++headsDone;
            const size_t audioStart = end + 4 - before;
            l.head.clear();
            l.head.shrink_to_fit();
            data += audioStart;
            n -= audioStart;
        }
        if (n == 0) {
            return;
        }
        if (l.firstByteSeconds < 0) {
            l.firstByteSeconds = seconds_d(steadyClock::now() - l.connectStart).count();
        }
        l.bytes += n;
        l.lastByte = steadyClock::now();
    }

    int port;
    int inFlightLimit;
    int epollFd = -1;
    std::vector<listener_t> all;
    int inFlight = 0;
    size_t headsDone = 0;
    size_t failed = 0;
    char buffer[65536];
};

// The listeners spread over a few worker threads; phases run on all workers at once and the
// figures are taken between phases, when no worker runs.
class listenerSwarm {
public:
    listenerSwarm(int port, unsigned count, int inFlightLimit) {
        const int threads = static_cast<int>(std::max(1u, std::min(workerThreads, count)));
        for (int t = 0; t < threads; ++t) {
            const unsigned share = count / threads + (t < static_cast<int>(count % threads));
            // the attempts in flight are shared out too, at least one a worker
            const int limit = std::max(1, inFlightLimit / threads + (t < inFlightLimit % threads));
            workers.push_back(std::make_unique<swarmWorker>(port, share, limit));
        }
    }

    double connectAll() {
        const auto start = steadyClock::now();
        onAll([start](swarmWorker& w) { w.connectAll(start); });
        return secondsSince(start);
    }

    void run(double seconds) {
        const auto end = steadyClock::now() +
                         std::chrono::duration_cast<steadyClock::duration>(seconds_d(seconds));
        onAll([end](swarmWorker& w) { w.run(end); });
    }

    void markWindowStart() {
        for (auto& w : workers) {
            for (listener_t& l : w->listeners()) {
                l.bytesAtWindowStart = l.bytes;
            }
        }
    }

    results_t measure(size_t streamBytesInWindow) const {
        results_t r;
        std::vector<double> shares;
        std::vector<double> firstBytes;
        const auto now = steadyClock::now();
        for (const auto& w : workers) {
            for (const listener_t& l : w->listeners()) {
                ++r.listeners;
                if (l.headDone) {
                    ++r.connected;
                }
                if (l.dropped) {
                    ++r.dropped;
                }
                shares.push_back(static_cast<double>(l.bytes - l.bytesAtWindowStart) /
                                 static_cast<double>(streamBytesInWindow));
                if (l.firstByteSeconds >= 0) {
                    firstBytes.push_back(l.firstByteSeconds);
                }
                if (!l.dropped &&
                    (l.bytes == 0 || seconds_d(now - l.lastByte).count() > stallSeconds)) {
                    ++r.stalled;
                }
            }
        }
        std::sort(shares.begin(), shares.end());
        std::sort(firstBytes.begin(), firstBytes.end());
        r.minShare = shares.empty() ? 0 : shares.front();
        r.medianShare = shares.empty() ? 0 : shares[shares.size() / 2];
        r.medianFirstByte = firstBytes.empty() ? 0 : firstBytes[firstBytes.size() / 2];
        r.maxFirstByte = firstBytes.empty() ? 0 : firstBytes.back();
        return r;
    }

private:
    // Runs the phase on every worker and joins them; the first failure ends the run.
    template <typename F> void onAll(F phase) {
        std::vector<std::thread> threads;
        std::vector<std::string> errors(workers.size());
        for (size_t t = 0; t < workers.size(); ++t) {
            threads.emplace_back([&, t] {
                try {
                    phase(*workers[t]);
                } catch (const std::exception& e) {
                    errors[t] = e.what();
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (const std::string& e : errors) {
            if (!e.empty()) {
                fail(e);
            }
        }
    }

    std::vector<std::unique_ptr<swarmWorker>> workers;
};

results_t runOnce(const std::string& binary, unsigned count, double windowSeconds,
                  int inFlightLimit) {
    const int portBase = freePortBase();
    serverUnderTest server(binary, portBase, {"maxuser=" + std::to_string(count + 10)});
    pacedSource source(portBase + 1);
    std::this_thread::sleep_for(sourceLeadTime);

    listenerSwarm swarm(portBase, count, inFlightLimit);
    const double connectSeconds = swarm.connectAll();
    swarm.run(std::chrono::duration<double>(settleTime).count());

    const size_t sentBefore = source.sent();
    const double cpuBefore = server.cpuSeconds();
    swarm.markWindowStart();
    swarm.run(windowSeconds);
    const size_t sentInWindow = source.sent() - sentBefore;

    results_t r = swarm.measure(sentInWindow);
    r.connectSeconds = connectSeconds;
    r.cpuSeconds = server.cpuSeconds();
    r.cpuInWindow = r.cpuSeconds - cpuBefore;
    r.peakMB = server.peakResidentMB();
    if (!server.running()) {
        fail("the server ended during the run");
    }
    if (source.droppedByServer()) {
        fail("the server dropped the source");
    }
    return r;
}

std::vector<unsigned> parseCounts(const std::string& text) {
    std::vector<unsigned> counts;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        counts.push_back(static_cast<unsigned>(std::stoul(item)));
    }
    return counts;
}

} // namespace

static int runBenchmark(int argc, char** argv) {
    std::string binary;
    std::vector<unsigned> counts = {100, 1000, 5000};
    double windowSeconds = 20;
    int inFlightLimit = defaultConnectsInFlight;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--server") {
            binary = argv[i + 1];
        } else if (option == "--listeners") {
            counts = parseCounts(argv[i + 1]);
        } else if (option == "--seconds") {
            windowSeconds = std::stod(argv[i + 1]);
        } else if (option == "--in-flight") {
            inFlightLimit = std::max(1, std::stoi(argv[i + 1]));
        } else {
            fail("unknown option " + option);
        }
    }
    char fullPath[PATH_MAX];
    if (binary.empty() || access(binary.c_str(), X_OK) != 0 ||
        !realpath(binary.c_str(), fullPath)) {
        fail("give the server binary with --server PATH");
    }
    binary = fullPath; // the server runs in a folder of its own
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    std::printf("One 128 kbit/s stream, %.0f s measuring window after all listeners connected; "
                "%d connection attempts at a time.\n",
                windowSeconds, inFlightLimit);
    std::printf("%7s %10s %9s %9s %8s %8s %10s %10s %10s %9s %9s %8s\n", "N", "connected",
                "share.min", "share.med", "stalled", "dropped", "ttfb.med", "ttfb.max", "connect.s",
                "cpu.s", "cpu.win", "peak.MB");
    for (unsigned n : counts) {
        const results_t r = runOnce(binary, n, windowSeconds, inFlightLimit);
        std::printf("%7u %10u %9.3f %9.3f %8u %8u %9.3fs %9.3fs %10.1f %9.2f %9.2f %8.1f\n",
                    r.listeners, r.connected, r.minShare, r.medianShare, r.stalled, r.dropped,
                    r.medianFirstByte, r.maxFirstByte, r.connectSeconds, r.cpuSeconds,
                    r.cpuInWindow, r.peakMB);
        std::fflush(stdout);
    }
    return 0;
}

int main(int argc, char** argv) {
    try {
        return runBenchmark(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "listenerLoad: %s\n", e.what());
        return 1;
    }
}
