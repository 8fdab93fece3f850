// The real-binary fixture: temporary folder, configuration, child process and its outputs.
// Test thread only.
#include "tests/support/serverProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kxtest {

namespace {

int bindAnyAddress(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// Forks and execs the binary with stdout and stderr into the two files.
pid_t spawn(const std::string& binary, const std::vector<std::string>& words,
            const std::string& workingFolder, const std::string& outPath,
            const std::string& errPath) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), words.begin(), words.end());
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(workingFolder.c_str()) != 0) {
        _exit(120);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    // The test process may block signals in its threads; the server starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(binary.c_str(), args.data());
    _exit(121);
}

// waitpid with a time-out; the status as waitForExit reports it.
int waitWithTimeout(pid_t pid, std::chrono::milliseconds timeout, bool& exited) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exited = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 && errno != EINTR) {
            exited = true;
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::string makeTempFolder() {
    char pattern[] = "/tmp/kx_rado2_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) {
        throw std::runtime_error("mkdtemp failed");
    }
    return made;
}

void removeFolder(const std::string& path) {
    if (!path.empty()) {
        nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// The folder of the port claims that every test process on the machine shares.
const char* const portClaimFolder = "/tmp/kx_rado2_test_ports";

// claimPort's results other than a descriptor.
constexpr int heldElsewhere = -1;
constexpr int claimsUnavailable = -2;

// A claim on one port among all test processes: an exclusive lock on the port's file in the
// shared folder. The kernel drops the lock when the descriptor closes or the process ends, so a
// test that crashed frees its ports. Closed on exec: a server never inherits a claim. Where the
// folder cannot be used (another user's, without write access), the port is held in this
// process only.
int claimPort(int port) {
    if (mkdir(portClaimFolder, 0777) == 0) {
        chmod(portClaimFolder, 01777); // every user's tests share it; mkdir's mode meets umask
    }
    const std::string path = std::string(portClaimFolder) + "/" + std::to_string(port);
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return claimsUnavailable;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return heldElsewhere;
    }
    return fd;
}

// The claims of this process by port; a port claimed here is not drawn again until released.
std::mutex claimsLock;
std::map<int, int> claims;

// Claims count neighbouring ports that are free on every address; the first, or -1.
int claimRun(int candidate, int count) {
    std::vector<int> claimed;
    std::vector<int> probes;
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
        if (claims.count(candidate + i) != 0) {
            free = false;
            break;
        }
        const int fd = claimPort(candidate + i);
        if (fd == heldElsewhere) {
            free = false;
            break;
        }
        claimed.push_back(fd);
        const int probe = bindAnyAddress(candidate + i);
        free = probe >= 0;
        if (free) {
            probes.push_back(probe);
        }
    }
    for (int probe : probes) {
        close(probe);
    }
    if (!free) {
        for (int fd : claimed) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        claims[candidate + i] = claimed[static_cast<size_t>(i)];
    }
    return candidate;
}

} // namespace

// Ports are drawn below the kernel's range of ephemeral ports (32768 and up here), where no
// test's outgoing connection or ephemeral listener can take them; the check binds every address,
// as a server with no srcip/dstip does. Each port drawn stays claimed (see claimPort) until it
// is released, so no other test, in this process or another, draws it between the check and
// the program's bind.
int freePorts(int count) {
    static std::mt19937 draw{std::random_device{}()};
    std::uniform_int_distribution<int> base(20000, 32760 - count);
    std::lock_guard<std::mutex> hold(claimsLock);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int first = claimRun(base(draw), count);
        if (first > 0) {
            return first;
        }
    }
    throw std::runtime_error("no " + std::to_string(count) + " free neighbouring ports");
}

void releasePorts(int first, int count) {
    std::lock_guard<std::mutex> hold(claimsLock);
    for (int port = first; port < first + count; ++port) {
        const auto found = claims.find(port);
        if (found != claims.end()) {
            if (found->second >= 0) {
                close(found->second);
            }
            claims.erase(found);
        }
    }
}

int freePortBase() {
    return freePorts(2);
}

std::string listeningLine(int port) {
    return "[MICROSERVER] Listening for connection on port " + std::to_string(port);
}

::testing::AssertionResult messagesInOrder(const std::vector<std::string>& messages,
                                           const std::vector<std::string>& expected) {
    auto at = messages.begin();
    for (const std::string& text : expected) {
        at = std::find_if(at, messages.end(),
                          [&](const std::string& m) { return m.rfind(text, 0) == 0; });
        if (at == messages.end()) {
            return ::testing::AssertionFailure() << "missing or out of order: " << text;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

serverProcess::serverProcess(const std::vector<std::string>& extraLines, const std::string& binary)
    : binaryPath(binary), folder(makeTempFolder()), port(freePortBase()) {
    std::ofstream conf(configPath());
    conf << "portbase=" << port << "\n"
         << "srcip=127.0.0.1\n"
         << "dstip=127.0.0.1\n"
         << "password=sourcepass\n"
         << "adminpassword=adminpass\n"
         << "logfile=" << logFilePath() << "\n"
         << "screenlog=1\n"
         << "w3clog=" << folder << "/kx_w3c.log\n"
         << "banfile=" << folder << "/kx_serv.ban\n"
         << "ripfile=" << folder << "/kx_serv.rip\n"
         << "publicserver=never\n"
         << "ypaddr=127.0.0.1\n"
         << "ypport=1\n"
         << "cpucount=2\n";
    for (const std::string& line : extraLines) {
        conf << line << "\n";
    }
}

void keepSanitizerQuarantineSmall() {
    const char* options = getenv("ASAN_OPTIONS");
    const std::string small = "quarantine_size_mb=1";
    setenv("ASAN_OPTIONS", (options ? std::string(options) + ":" + small : small).c_str(), 1);
}

long serverProcess::residentKB() const {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

serverProcess::~serverProcess() {
    if (child > 0 && !exited) {
        kill(child, SIGKILL);
        bool done = false;
        waitWithTimeout(child, std::chrono::seconds(10), done);
    }
    releasePorts(port, 2);
    removeFolder(folder);
}

void serverProcess::start(const std::vector<std::string>& words, const std::string& workingFolder) {
    const std::vector<std::string> args =
        words.empty() ? std::vector<std::string>{configPath()} : words;
    child = spawn(binaryPath, args, workingFolder.empty() ? folder : workingFolder,
                  folder + "/stdout.txt", folder + "/stderr.txt");
    exited = false;
}

namespace {

// True when the kernel lists a listening TCP socket on the port (read from /proc, so that no
// probe connection reaches the server and shows up in its log).
bool portIsListening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos &&
            std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
            return true;
        }
    }
    return false;
}

} // namespace

bool serverProcess::startAndWaitUntilListening(std::chrono::milliseconds timeout) {
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        start();
        if (waitUntilListening(timeout)) {
            return true;
        }
        if (attempt == attempts || running() || !movedToNewPorts()) {
            return false;
        }
    }
}

bool serverProcess::movedToNewPorts() {
    const std::string errorText = errors();
    if (portShared || errorText.find("Error opening port ") == std::string::npos ||
        errorText.find("Address already in use") == std::string::npos) {
        return false;
    }
    std::string text = readFile(configPath());
    const std::string own = "portbase=" + std::to_string(port) + "\n";
    if (text.rfind(own, 0) != 0 || text.find("\nportbase") != std::string::npos) {
        return false;
    }
    const int moved = freePortBase();
    text.replace(0, own.size(), "portbase=" + std::to_string(moved) + "\n");
    std::ofstream(configPath(), std::ios::trunc) << text;
    releasePorts(port, 2);
    port = moved;
    return true;
}

bool serverProcess::waitUntilListening(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!waitForOutput(listeningLine(port), timeout)) {
        return false;
    }
    // The listening line is logged once the socket listens; the kernel's table confirms it.
    while (!portIsListening(port)) {
        if (std::chrono::steady_clock::now() >= deadline || !running()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void serverProcess::sendSignal(int signal) const {
    if (child > 0) {
        kill(child, signal);
    }
}

bool serverProcess::running() {
    if (child <= 0 || exited) {
        return false;
    }
    exitStatus = waitWithTimeout(child, std::chrono::milliseconds(0), exited);
    return !exited;
}

int serverProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (child <= 0) {
        return -1;
    }
    if (!exited) {
        exitStatus = waitWithTimeout(child, timeout, exited);
        if (!exited) {
            return -2;
        }
    }
    return exitStatus;
}

std::string serverProcess::output() const {
    return readFile(folder + "/stdout.txt");
}

std::string serverProcess::errors() const {
    return readFile(folder + "/stderr.txt");
}

bool serverProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (output().find(text) != std::string::npos) {
            return true;
        }
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            return output().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool serverProcess::waitForLogLine(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto holds = [&] {
        return output().find(text) != std::string::npos || errors().find(text) != std::string::npos;
    };
    for (;;) {
        if (holds()) {
            return true;
        }
        if (!running() || std::chrono::steady_clock::now() >= deadline) {
            return holds();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> serverProcess::outputMessages() const {
    std::vector<std::string> messages;
    std::istringstream lines(output());
    std::string line;
    const std::string key = "\tmsg:";
    while (std::getline(lines, line)) {
        const size_t at = line.find(key);
        if (at != std::string::npos) {
            messages.push_back(line.substr(at + key.size()));
        }
    }
    return messages;
}

int runToEnd(const std::vector<std::string>& words, const std::string& workingFolder,
             std::string& out, std::string& err, std::chrono::milliseconds timeout,
             const std::string& binary) {
    const std::string outputs = makeTempFolder();
    const pid_t pid =
        spawn(binary, words, workingFolder, outputs + "/stdout.txt", outputs + "/stderr.txt");
    bool exited = false;
    int status = waitWithTimeout(pid, timeout, exited);
    if (!exited) {
        kill(pid, SIGKILL);
        waitWithTimeout(pid, std::chrono::seconds(10), exited);
        status = -2;
    }
    out = readFile(outputs + "/stdout.txt");
    err = readFile(outputs + "/stderr.txt");
    removeFolder(outputs);
    return status;
}

} // namespace kxtest
