// listenerLoad: a load benchmark of the v1 road. For each listener count N it starts the
// server on a fresh configuration with free ports on 127.0.0.1, feeds one 128 kbit/s stream
// from a paced v1 source, opens N listener connections driven by one epoll loop, and measures
// over a fixed window: the share of the stream each listener received (minimum and median),
// listeners that stalled or were dropped, the time to the first audio byte, and the server's
// CPU seconds and peak resident memory. Not a test: it prints figures.
//
// Usage: listenerLoad --server PATH [--listeners 100,1000,5000] [--seconds 20] [--in-flight 8]
// (--in-flight: connection attempts open at once while connecting; larger values test bursts)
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

using steadyClock = std::chrono::steady_clock;
using seconds_d = std::chrono::duration<double>;

constexpr size_t streamBytesPerSecond = 16000; // 128 kbit/s
constexpr auto sourceTick = std::chrono::milliseconds(20);
constexpr int defaultConnectsInFlight = 8; // kept from earlier runs, so figures compare
constexpr double stallSeconds = 3.0;       // no byte for this long counts as stalled
constexpr auto sourceLeadTime = std::chrono::seconds(2);
constexpr auto settleTime = std::chrono::seconds(3);
constexpr unsigned workerThreads = 4; // listener threads of the tool

double secondsSince(steadyClock::time_point t) {
    return seconds_d(steadyClock::now() - t).count();
}

// Ends the run; the destructors on the way out stop the server and remove its folder.
[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

int freePortBase() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int a = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = loopback(0);
        bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
        const int base = ntohs(sa.sin_port);
        const int b = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sb = loopback(base + 1);
        const bool ok = base < 65535 && bind(b, reinterpret_cast<sockaddr*>(&sb), sizeof(sb)) == 0;
        close(a);
        close(b);
        if (ok) {
            return base;
        }
    }
    fail("no two free neighbouring ports");
    return 0;
}

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// --- the server under load ---

class serverUnderTest {
public:
    serverUnderTest(const std::string& binary, int portBase, unsigned maxUsers) {
        char pattern[] = "/tmp/kx_bench_XXXXXX";
        if (!mkdtemp(pattern)) {
            fail("mkdtemp failed");
        }
        folder = pattern;
        std::ofstream conf(folder + "/bench.conf");
        conf << "portbase=" << portBase << "\nsrcip=127.0.0.1\ndstip=127.0.0.1\n"
             << "password=benchsource\nadminpassword=benchadmin\n"
             << "maxuser=" << maxUsers << "\nlogfile=" << folder << "/kx_serv.log\n"
             << "screenlog=0\nw3clog=" << folder << "/kx_w3c.log\nbanfile=" << folder
             << "/kx.ban\nripfile=" << folder << "/kx.rip\npublicserver=never\n"
             << "ypaddr=127.0.0.1\nypport=1\n";
        conf.close();
        pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            if (chdir(folder.c_str()) != 0) {
                _exit(120);
            }
            execl(binary.c_str(), binary.c_str(), (folder + "/bench.conf").c_str(),
                  static_cast<char*>(nullptr));
            _exit(121);
        }
    }
    ~serverUnderTest() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        std::string rm = "rm -rf '" + folder + "'";
        if (std::system(rm.c_str()) != 0) {
            std::fprintf(stderr, "listenerLoad: could not remove %s\n", folder.c_str());
        }
    }

    // CPU seconds (user + system) the server used so far.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                utime = std::stoull(field);
            }
            if (i == 15) {
                stime = std::stoull(field);
            }
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // Peak resident memory in MB.
    double peakResidentMB() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::stod(line.substr(6)) / 1024.0;
            }
        }
        return 0;
    }

    bool running() const { return pid > 0 && kill(pid, 0) == 0; }

private:
    std::string folder;
    pid_t pid = -1;
};

// --- the paced source ---

class pacedSource {
public:
    explicit pacedSource(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = loopback(port);
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
                break;
            }
            close(fd);
            fd = socket(AF_INET, SOCK_STREAM, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::string login = "benchsource\r\n";
        char answer[64] = {};
        if (!sendAll(fd, login.data(), login.size()) || recv(fd, answer, sizeof(answer), 0) <= 0 ||
            std::strncmp(answer, "OK2", 3) != 0) {
            fail("the source could not log in");
        }
        const std::string headers = "icy-name:Bench\r\nicy-genre:Load\r\nicy-pub:0\r\n"
                                    "icy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
        sendAll(fd, headers.data(), headers.size());
        feeder = std::thread([this] { run(); });
    }
    ~pacedSource() {
        stopping = true;
        feeder.join();
        close(fd);
    }
    size_t sent() const { return total.load(); }
    bool droppedByServer() const { return dropped.load(); }

private:
    void run() {
        std::vector<char> chunk(streamBytesPerSecond);
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>(i * 131 + 7);
        }
        const auto start = steadyClock::now();
        size_t done = 0;
        while (!stopping) {
            const size_t due = static_cast<size_t>(secondsSince(start) * streamBytesPerSecond);
            if (due > done) {
                const size_t n = std::min(due - done, chunk.size());
                if (!sendAll(fd, chunk.data(), n)) {
                    dropped = true; // reported by the run, on its own thread
                    return;
                }
                done += n;
                total = done;
            }
            std::this_thread::sleep_for(sourceTick);
        }
    }

    int fd = -1;
    std::thread feeder;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> total{0};
    std::atomic<bool> dropped{false};
};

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
    serverUnderTest server(binary, portBase, count + 10);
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

void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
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
