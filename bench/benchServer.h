// What the benchmarks share: loopback addresses and free ports, sending everything, the servers
// under measurement (kx_rado2, the benchmark's own reference fan-out or Debian's icecast2 as
// the comparison peers, each started on a fresh configuration in a folder of its own, with its
// figures read from /proc and stopped on Ctrl-C too) and the paced 128 kbit/s encoders that feed
// them (pacedSource.h). Benchmark
// programs only; each object belongs to the thread that made it, a source's feeder thread to
// the source.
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
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace benchSupport {

using steadyClock = std::chrono::steady_clock;
using seconds_d = std::chrono::duration<double>;

constexpr size_t streamBytesPerSecond = 16000; // 128 kbit/s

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

// On a shared machine other loads can hold most ephemeral ports for a while: after the first
// quick attempts it keeps trying for about a minute before it gives up.
inline int freePortBase() {
    constexpr int quickAttempts = 50;
    constexpr int attempts = quickAttempts + 1200;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt >= quickAttempts) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const int a = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = loopback(0);
        bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
        const int base = ntohs(sa.sin_port);
        const int b = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sb = loopback(base + 1);
        const bool ok =
            base > 0 && base < 65535 && bind(b, reinterpret_cast<sockaddr*>(&sb), sizeof(sb)) == 0;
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

inline bool sendAll(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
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

// --- the servers under measurement ---

namespace detail {

// The servers running, for the signal handler: a fixed table of process ids.
constexpr int maxServers = 8;
inline volatile sig_atomic_t runningServers[maxServers] = {};

extern "C" inline void stopServersAndExit(int) {
    for (volatile sig_atomic_t& slot : runningServers) {
        if (slot != 0) {
            kill(static_cast<pid_t>(slot), SIGTERM);
        }
    }
    _exit(130);
}

} // namespace detail

// Ctrl-C or SIGTERM stops every server still running before the benchmark ends.
inline void stopServersOnSignal() {
    signal(SIGINT, detail::stopServersAndExit);
    signal(SIGTERM, detail::stopServersAndExit);
}

inline bool acceptsConnections(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return accepted;
}

// A server process in a temporary folder of its own: started with the arguments given (its
// output to a file there), stopped with SIGTERM and its folder removed on destruction.
class benchProcess {
public:
    virtual ~benchProcess() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            for (volatile sig_atomic_t& slot : detail::runningServers) {
                if (slot == static_cast<sig_atomic_t>(pid)) {
                    slot = 0;
                }
            }
        }
        std::string rm = "rm -rf '" + folder + "'";
        if (std::system(rm.c_str()) != 0) {
            std::fprintf(stderr, "bench: could not remove %s\n", folder.c_str());
        }
    }
    benchProcess(const benchProcess&) = delete;
    benchProcess& operator=(const benchProcess&) = delete;

    bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    // Waits until the server accepts connections on every port and still runs a moment later
    // (a port another program holds accepts too, while the server, unable to bind it, ends).
    // False when the server ended or the time ran out first.
    bool listensOn(const std::vector<int>& ports, double timeoutSeconds) const {
        const auto start = steadyClock::now();
        while (running() && secondsSince(start) < timeoutSeconds) {
            if (std::all_of(ports.begin(), ports.end(), acceptsConnections)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return running();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // CPU seconds (user + system) the server used so far.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) {
            return 0;
        }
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

    // The descriptors the server holds open now (its connections among them).
    unsigned openDescriptors() const {
        DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        unsigned n = 0;
        while (fds && readdir(fds)) {
            ++n;
        }
        if (fds) {
            closedir(fds);
        }
        return n > 2 ? n - 2 : 0; // without "." and ".."
    }

protected:
    benchProcess() {
        char pattern[] = "/tmp/kx_bench_XXXXXX";
        if (!mkdtemp(pattern)) {
            fail("mkdtemp failed");
        }
        folder = pattern;
    }

    // The binary's full path (the server runs in its folder): fails the run when it is not an
    // executable.
    static std::string fullPathOf(const std::string& binaryName, const char* option) {
        char fullPath[PATH_MAX];
        if (access(binaryName.c_str(), X_OK) != 0 || !realpath(binaryName.c_str(), fullPath)) {
            fail(std::string("give the server binary with ") + option + " PATH");
        }
        return fullPath;
    }

    void start(const std::string& binary, const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const std::string output = folder + "/output.txt";
        pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_RDONLY);
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(devnull, 0);
            dup2(out, 1);
            dup2(out, 2);
            if (chdir(folder.c_str()) != 0) {
                _exit(120);
            }
            execv(binary.c_str(), argv.data());
            _exit(121);
        }
        if (pid < 0) {
            fail("fork failed");
        }
        for (volatile sig_atomic_t& slot : detail::runningServers) {
            if (slot == 0) {
                slot = static_cast<sig_atomic_t>(pid);
                break;
            }
        }
    }

    std::string folder;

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

    pid_t pid = -1;
};

// kx_rado2 on a fresh configuration: the ports, the source password "benchsource", its files in
// the folder, then extraLines.
class serverUnderTest : public benchProcess {
public:
    serverUnderTest(const std::string& binaryName, int portBase,
                    const std::vector<std::string>& extraLines) {
        const std::string binary = fullPathOf(binaryName, "--server");
        std::ofstream conf(folder + "/bench.conf");
        conf << "portbase=" << portBase << "\nsrcip=127.0.0.1\ndstip=127.0.0.1\n"
             << "password=benchsource\nadminpassword=benchadmin\n"
             << "logfile=" << logPath() << "\n"
             << "screenlog=0\nw3clog=" << w3cPath() << "\nbanfile=" << folder
             << "/kx.ban\nripfile=" << folder << "/kx.rip\npublicserver=never\n"
             << "ypaddr=127.0.0.1\nypport=1\n";
        for (const std::string& line : extraLines) {
            conf << line << "\n";
        }
        conf.close();
        start(binary, {folder + "/bench.conf"});
    }

    std::string logPath() const { return folder + "/kx_serv.log"; }
    std::string w3cPath() const { return folder + "/kx_w3c.log"; }

    // The log's size in bytes and lines.
    void logSize(long& bytes, long& lines) const {
        std::ifstream in(logPath(), std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        bytes = static_cast<long>(all.size());
        lines = static_cast<long>(std::count(all.begin(), all.end(), '\n'));
    }

    // The W3C log's size in bytes.
    long w3cSize() const {
        struct stat info {};
        return stat(w3cPath().c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
    }
};

// The reference fan-out (referenceFanout.cpp) on the port: streams streams /s1 ... /sN fed by
// SOURCE requests in writes of writeSize bytes, threads workers (0: one per processor) that
// send on the gatherMs clock or each write at once.
class referenceUnderTest : public benchProcess {
public:
    referenceUnderTest(const std::string& binaryName, int port, unsigned streams, size_t writeSize,
                       double gatherMs, int threads) {
        start(fullPathOf(binaryName, "--reference"),
              {"--port", std::to_string(port), "--streams", std::to_string(streams), "--write-size",
               std::to_string(writeSize), "--gather", std::to_string(gatherMs), "--threads",
               std::to_string(threads)});
    }
};

// Debian's icecast2 on a configuration of the same kind: one listening port on 127.0.0.1, the
// source password "benchsource", mount points /s1 ... /sN for the streams, a 64 KiB burst on
// connect and 512 KiB queues (enough to keep thousands of listeners of a stream written in
// frame-sized pieces), its defaults otherwise.
class icecastUnderTest : public benchProcess {
public:
    icecastUnderTest(const std::string& binaryName, int port, unsigned streams,
                     unsigned maxListeners) {
        const std::string binary = fullPathOf(binaryName, "--icecast");
        // icecast2 refuses to run as root unless it changes its owner; it then writes its logs
        // as that user.
        const bool root = geteuid() == 0;
        if (root) {
            chmod(folder.c_str(), 0777);
        }
        std::ofstream conf(folder + "/icecast.xml");
        conf << "<icecast>\n<location>bench</location><admin>bench@localhost</admin>\n"
             << "<limits><clients>" << maxListeners << "</clients><sources>" << streams + 2
             << "</sources><queue-size>524288</queue-size><client-timeout>30</client-timeout>"
             << "<header-timeout>15</header-timeout><source-timeout>10</source-timeout>"
             << "<burst-size>65536</burst-size></"
                "limits>\n<authentication><source-password>benchsource</source-password>"
             << "<relay-password>benchrelay</relay-password><admin-user>admin</admin-user>"
             << "<admin-password>benchadmin</admin-password></authentication>\n"
             << "<hostname>127.0.0.1</hostname>\n<listen-socket><port>" << port
             << "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n"
             << "<fileserve>0</fileserve>\n<paths><basedir>/usr/share/icecast2</basedir>"
             << "<logdir>" << folder << "</logdir><webroot>/usr/share/icecast2/web</webroot>"
             << "<adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
             << "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
             << "<loglevel>2</loglevel></logging>\n<security><chroot>0</chroot>";
        if (root) {
            conf << "<changeowner><user>nobody</user><group>nogroup</group></changeowner>";
        }
        conf << "</security>\n</icecast>\n";
        conf.close();
        start(binary, {"-c", folder + "/icecast.xml"});
    }
};

// How long a server may take to listen on its ports, and how many sets of fresh ports are tried.
constexpr double listenTimeoutSeconds = 20;
constexpr int portAttempts = 5;

// Starts the server that make(base) builds on a freshly picked port base until it listens on
// base + each offset. On a busy machine another program can take a port between the pick and
// the server's bind; the server then ends, and the next attempt picks fresh ports instead of
// failing the case.
template <typename Make>
auto startOnFreePorts(Make make, const std::vector<int>& offsets, int& base) -> decltype(make(0)) {
    for (int attempt = 1; attempt <= portAttempts; ++attempt) {
        base = freePortBase();
        auto server = make(base);
        std::vector<int> ports;
        for (int offset : offsets) {
            ports.push_back(base + offset);
        }
        if (server->listensOn(ports, listenTimeoutSeconds)) {
            return server;
        }
        std::fprintf(stderr, "bench: the server did not listen on port %d (attempt %d of %d)%s\n",
                     base, attempt, portAttempts, attempt < portAttempts ? "; fresh ports" : "");
    }
    fail("the server did not listen on fresh ports in " + std::to_string(portAttempts) +
         " attempts");
}

} // namespace benchSupport

#include "pacedSource.h"
