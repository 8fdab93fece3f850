// The listener swarm's workers: the ramp, the reads and the figures.
#include "listenerSwarm.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>

namespace benchSupport {

namespace {

// Listener threads of the tool; a few more for large swarms.
unsigned workerCountFor(unsigned listeners) {
    // At least one worker even for no listeners, whose empty share counts as settled at once; 3
    // listeners get 3 workers, 4000 get 4 and 4001 get 8.
    return std::max(1u, std::min(listeners, listeners > 4000 ? 8u : 4u));
}

// Nearest rank, so the input must be in ascending order: for 100 values and p = 0.99 the index is
// 0.99 * 99 + 0.5 = 98.51, cut to 98.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

} // namespace

// One thread's share of the listeners, with an epoll set of its own. While run() is going only its
// thread touches the listeners, so their fields need no lock; the swarm's thread steers it through
// phase and watches the two atomic counters.
class swarmWorker {
public:
    swarmWorker(int port_, std::vector<listener_t> share, const std::atomic<int>& phase_)
        : port(port_), phase(phase_), all(std::move(share)) {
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

    void run() {
        int seen = 0;
        size_t next = 0;
        while (true) {
            // The worker takes its own snapshots when it notices a new phase, so a byte count is
            // never read halfway through an update. It notices only between polls, which can wait
            // 20 ms, so a phase must last longer than that to be seen.
            const int now = phase.load();
            if (now != seen) {
                seen = now;
                if (now == 1) {
                    snapshot(&listener_t::bytesAtWindowStart);
                } else if (now == 2) {
                    snapshot(&listener_t::bytesAtWindowEnd);
                } else if (now == 3) {
                    return;
                }
            }
            const auto t = steadyClock::now();
            // Due times ascend within a share, so looking at the next listener is enough.
            while (next < all.size() && all[next].due <= t) {
                open(next++);
            }
            // The short wait keeps the ramp on time while listeners are still to be opened.
            poll(next < all.size() ? 2 : 20);
        }
    }

    // Counts listeners that got their reply head or were lost before it, so failed connections do
    // not hold up the end of the ramp.
    bool settled() const { return headsDone + failed == all.size(); }
    std::vector<listener_t>& listeners() { return all; }
    const std::vector<listener_t>& listeners() const { return all; }

private:
    void open(size_t i) {
        listener_t& l = all[i];
        l.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Taken before connect(), so the time to the first audio byte includes the TCP handshake.
        l.connectStart = steadyClock::now();
        l.reader = l.kind->newReader();
        if (l.fd < 0) {
            l.dropped = true;
            ++failed;
            return;
        }
        sockaddr_in sa = loopback(port);
        if (connect(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 &&
            errno != EINPROGRESS) {
            lose(l);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        // The index stays valid because the vector never changes size after construction.
        ev.data.u64 = i;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, l.fd, &ev);
    }

    void poll(int waitMs) {
        epoll_event events[1024];
        const int n = epoll_wait(epollFd, events, 1024, waitMs);
        for (int k = 0; k < n; ++k) {
            handle(all[events[k].data.u64], events[k].data.u64, events[k].events);
        }
    }

    // Setting fd to -1 keeps the destructor from closing a descriptor number that may have been
    // reused. Only a loss before the reply head adds to failed, as the others are already in
    // headsDone.
    void lose(listener_t& l) {
        if (l.dropped) {
            return;
        }
        l.dropped = true;
        if (l.fd >= 0) {
            epoll_ctl(epollFd, EPOLL_CTL_DEL, l.fd, nullptr);
            close(l.fd);
            l.fd = -1;
        }
        if (!l.headDone) {
            ++failed;
        }
    }

    void handle(listener_t& l, size_t index, uint32_t events) {
        if (l.dropped) {
            return;
        }
        // The first writable event means the connection attempt has ended; if it ended in an
        // error, the send fails and the listener is lost.
        if ((events & EPOLLOUT) && !l.requestSent) {
            if (!sendAll(l.fd, *l.request)) {
                lose(l);
                return;
            }
            l.requestSent = true;
            epoll_event ev{};
            // Write interest is dropped once the request is out; a level-triggered set would
            // otherwise report the idle socket as writable on every wait.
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
        readResult r;
        l.reader->take(data, n, r);
        // Noted before the failure below is handled, so a listener whose head and failure come in
        // the same data is not counted in failed too.
        if (r.headDone) {
            l.headDone = true;
            ++headsDone;
        }
        if (!r.failure.empty()) {
            std::fprintf(stderr, "listenerLoad: a %s listener was lost: %s\n", l.kind->name(),
                         r.failure.c_str());
            lose(l);
            return;
        }
        if (r.audioBytes == 0) {
            return;
        }
        const auto now = steadyClock::now();
        // A negative value means no audio yet. Later gaps count in full if they end inside the
        // window: silence from 1 s before it opens to 2.5 s after makes a gap of 3.5 s.
        if (l.firstByteSeconds < 0) {
            l.firstByteSeconds = seconds_d(now - l.connectStart).count();
        } else if (phase.load() == 1) {
            l.longestGap = std::max(l.longestGap, seconds_d(now - l.lastByte).count());
        }
        l.bytes += r.audioBytes;
        l.lastByte = now;
    }

    void snapshot(size_t listener_t::*field) {
        const auto now = steadyClock::now();
        for (listener_t& l : all) {
            l.*field = l.bytes;
            // Adds the gap still open at the window's end, without which a listener that fell
            // silent for good would show no long gap.
            if (field == &listener_t::bytesAtWindowEnd && l.firstByteSeconds >= 0) {
                l.longestGap = std::max(l.longestGap, seconds_d(now - l.lastByte).count());
            }
        }
    }

    int port;
    const std::atomic<int>& phase;
    std::vector<listener_t> all;
    int epollFd = -1;
    std::atomic<size_t> headsDone{0};
    std::atomic<size_t> failed{0};
    // One buffer serves all the worker's listeners, since each read is handed to its reader before
    // the next one.
    char buffer[65536];
};

listenerSwarm::listenerSwarm(int port, const std::vector<std::string>& paths,
                             const std::vector<const listenerKind*>& mix, unsigned count,
                             double rate, bool metadata)
    : rampStart(steadyClock::now()) {
    const size_t streams = paths.size();
    // Laid out kind by kind with one request per path, and filled completely before any listener
    // takes a pointer into it, as growth could move the strings.
    for (const listenerKind* kind : mix) {
        for (const std::string& path : paths) {
            requests.push_back(kind->request(path, metadata));
        }
    }
    const unsigned n = workerCountFor(count);
    std::vector<std::vector<listener_t>> shares(n);
    for (unsigned i = 0; i < count; ++i) {
        listener_t l;
        // The kind changes only after every stream has had a listener, so each stream gets the
        // whole mix in turn. With 2 streams and 3 kinds, i = 5 gives kind 2, stream 2 and request
        // 2 * 2 + 2 - 1 = 5.
        const size_t kind = (i / streams) % mix.size();
        l.stream = static_cast<unsigned>(i % streams + 1);
        l.kind = mix[kind];
        l.request = &requests[kind * streams + l.stream - 1];
        l.due = rampStart + std::chrono::duration_cast<steadyClock::duration>(
                                seconds_d(static_cast<double>(i) / rate));
        shares[i % n].push_back(std::move(l));
    }
    for (unsigned w = 0; w < n; ++w) {
        workers.push_back(std::make_unique<swarmWorker>(port, std::move(shares[w]), phase));
    }
    // Threads start only once the workers vector is complete, because each holds a reference to
    // its element.
    for (auto& w : workers) {
        threads.emplace_back([&w] { w->run(); });
    }
}

listenerSwarm::~listenerSwarm() {
    stop();
}

// Returns the seconds since the ramp began, whether all settled or the limit passed; the caller
// learns which from the figures.
double listenerSwarm::waitUntilConnected(double limitSeconds) {
    while (true) {
        bool all = true;
        for (const auto& w : workers) {
            all = all && w->settled();
        }
        if (all) {
            return secondsSince(rampStart);
        }
        if (secondsSince(rampStart) > limitSeconds) {
            return secondsSince(rampStart);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void listenerSwarm::openWindow() {
    phase = 1;
}

void listenerSwarm::closeWindow() {
    phase = 2;
}

// Can be called again, as the destructor does: threads already joined are skipped.
void listenerSwarm::stop() {
    phase = 3;
    for (std::thread& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
}

// Call after stop(): the listeners' fields are plain data that the workers write until they are
// joined.
swarmFigures listenerSwarm::figures(const std::vector<size_t>& sourceBytesInWindow,
                                    double stallSeconds) const {
    swarmFigures f;
    std::vector<double> shares;
    std::vector<double> firstBytes;
    for (const auto& w : workers) {
        for (const listener_t& l : w->listeners()) {
            ++f.listeners;
            f.connected += l.headDone ? 1 : 0;
            f.dropped += l.dropped && l.headDone ? 1 : 0;
            if (!l.headDone) {
                continue; // never connected: counted apart
            }
            const size_t expected = sourceBytesInWindow.at(l.stream - 1);
            // A listener dropped before the window has equal snapshots, so it enters the shares as
            // 0 and pulls the minimum down.
            const size_t got = l.bytesAtWindowEnd - l.bytesAtWindowStart;
            shares.push_back(expected ? static_cast<double>(got) / expected : 0);
            if (l.firstByteSeconds >= 0) {
                firstBytes.push_back(l.firstByteSeconds);
            }
            // The test for no bytes also catches a listener that never got audio, for which no gap
            // is recorded.
            if (!l.dropped && (got == 0 || l.longestGap > stallSeconds)) {
                ++f.stalled;
            }
        }
    }
    std::sort(shares.begin(), shares.end());
    std::sort(firstBytes.begin(), firstBytes.end());
    f.minShare = shares.empty() ? 0 : shares.front();
    // The upper middle value for an even count: index 2 of 4.
    f.medianShare = shares.empty() ? 0 : shares[shares.size() / 2];
    f.firstByteP50 = percentile(firstBytes, 0.50);
    f.firstByteP99 = percentile(firstBytes, 0.99);
    f.firstByteMax = firstBytes.empty() ? 0 : firstBytes.back();
    return f;
}

} // namespace benchSupport
