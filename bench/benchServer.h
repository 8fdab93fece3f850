// What the benchmarks share: loopback addresses and free ports, sending everything, the server
// under measurement (started on a fresh configuration in a folder of its own, with its figures
// read from /proc) and the paced 128 kbit/s v1 source that feeds it. Benchmark programs only;
// each object belongs to the thread that made it, the source's feeder thread to the source.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace benchSupport {

using steadyClock = std::chrono::steady_clock;
using seconds_d = std::chrono::duration<double>;

constexpr size_t streamBytesPerSecond = 16000; // 128 kbit/s
constexpr auto sourceTick = std::chrono::milliseconds(20);

inline double secondsSince(steadyClock::time_point t) {
    return seconds_d(steadyClock::now() - t).count();
}

// Ends the run; the destructors on the way out stop the server and remove its folder.
[[noreturn]] inline void fail(const std::string& text) {
    throw std::runtime_error(text);
}

inline sockaddr_in loopback(int port, const char* address = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

inline int freePortBase() {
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
}

inline bool sendAll(int fd, const char* data, size_t n) {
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

// The descriptor limit raised as far as the process may (to wanted, else to the hard limit);
// returns the limit in force.
inline unsigned raiseDescriptorLimit(rlim_t wanted = RLIM_INFINITY) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit raised{wanted, wanted};
    if (wanted == RLIM_INFINITY || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, UINT_MAX));
}

// --- the server under measurement ---

class serverUnderTest {
public:
    // Writes the configuration (ports, passwords, files in the folder, then extraLines) and
    // starts the binary in the folder.
    serverUnderTest(const std::string& binaryName, int portBase,
                    const std::vector<std::string>& extraLines) {
        // The server runs in a folder of its own: its path must not be relative.
        char fullPath[PATH_MAX];
        if (access(binaryName.c_str(), X_OK) != 0 || !realpath(binaryName.c_str(), fullPath)) {
            fail("give the server binary with --server PATH");
        }
        const std::string binary = fullPath;
        char pattern[] = "/tmp/kx_bench_XXXXXX";
        if (!mkdtemp(pattern)) {
            fail("mkdtemp failed");
        }
        folder = pattern;
        std::ofstream conf(folder + "/bench.conf");
        conf << "portbase=" << portBase << "\nsrcip=127.0.0.1\ndstip=127.0.0.1\n"
             << "password=benchsource\nadminpassword=benchadmin\n"
             << "logfile=" << logPath() << "\n"
             << "screenlog=0\nw3clog=" << folder << "/kx_w3c.log\nbanfile=" << folder
             << "/kx.ban\nripfile=" << folder << "/kx.rip\npublicserver=never\n"
             << "ypaddr=127.0.0.1\nypport=1\n";
        for (const std::string& line : extraLines) {
            conf << line << "\n";
        }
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
            std::fprintf(stderr, "bench: could not remove %s\n", folder.c_str());
        }
    }
    serverUnderTest(const serverUnderTest&) = delete;
    serverUnderTest& operator=(const serverUnderTest&) = delete;

    std::string logPath() const { return folder + "/kx_serv.log"; }
    bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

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

    // Peak resident memory in MB (VmHWM).
    double peakResidentMB() const { return statusFieldKiB("VmHWM:") / 1024.0; }

    // Resident memory now in MB (VmRSS).
    double residentMB() const { return statusFieldKiB("VmRSS:") / 1024.0; }

    // The log's size in bytes and lines.
    void logSize(long& bytes, long& lines) const {
        std::ifstream in(logPath(), std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        bytes = static_cast<long>(all.size());
        lines = static_cast<long>(std::count(all.begin(), all.end(), '\n'));
    }

private:
    double statusFieldKiB(const char* field) const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0) {
                return std::stod(line.substr(std::strlen(field)));
            }
        }
        return 0;
    }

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

} // namespace benchSupport
