// The end-to-end peers: test encoder, raw listener and the runner of real programs. Test
// threads (the encoder's feeder runs on a thread of its own).
#include "tests/support/streamPeers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kxtest {

namespace {

using clock_t_ = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time as "wait for ever". Fractions are cut, so with
// under 1 ms left the answer is already 0 and the callers' loops end.
int remainingMs(clock_t_::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads what arrives within the time into text; false once the peer closed or failed.
bool readSome(int fd, std::string& text, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    // A time-out and a failed poll both count as "still open", so callers must loop on their own
    // deadline. poll ignores a negative descriptor, so a peer that never connected waits out the
    // time and reads nothing.
    if (poll(&p, 1, waitMs) <= 0) {
        return true;
    }
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
        return false;
    }
    text.append(buffer, static_cast<size_t>(n));
    return true;
}

// Returns the child's pid, or -1 when the program is not on the PATH or fork fails. The lookup
// happens before the fork, so a missing program is reported here and not as an exit status.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& outputFile,
                   const std::string& inputFile) {
    const std::string path = findProgram(argv.at(0));
    if (path.empty()) {
        return -1;
    }
    const pid_t pid = fork();
    // Taken by the parent and also on fork's -1; only the child goes on below.
    if (pid != 0) {
        return pid;
    }
    const int in = open(inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY);
    const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
        _exit(120);
    }
    dup2(in, 0);
    dup2(out, 1);
    // Both outputs share one open file and so one offset: their texts follow each other in writing
    // order and do not overwrite each other.
    dup2(out, 2);
    // The test's own sockets stay the test's: a peer the test closes (an encoder that leaves)
    // must not live on in the program.
    const long openMax = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (openMax > 0 ? openMax : 1024); ++fd) {
        close(fd);
    }
    // execv wants writable, null-terminated pointers. args is complete before raw takes addresses
    // in it, and must not change until execv.
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (std::string& a : args) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    // A blocked-signal mask survives fork and exec; without the reset the program could start deaf
    // to signals that the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path.c_str(), raw.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(121);
}

// Polls every 10 ms and returns the exit status, -1 when a signal ended the program or waitpid
// failed, -2 when time ran out. ended is set on each return, so the caller knows the pid is used
// up. A timeout of 0 still collects a program that has already ended.
int waitFor(pid_t pid, std::chrono::milliseconds timeout, bool& ended) {
    const auto deadline = clock_t_::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 && errno != EINTR) {
            ended = true;
            return -1;
        }
        if (clock_t_::now() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait is short; it reaps the child, which
            // would otherwise stay a zombie.
            waitpid(pid, &status, 0);
            ended = true;
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string temporaryFile() {
    char name[] = "/tmp/kx_program_output_XXXXXX";
    // mkstemp creates the file and writes its name into the array. Only the name is kept, as the
    // child opens the file again itself.
    const int fd = mkstemp(name);
    if (fd >= 0) {
        ::close(fd);
    }
    return name;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// Returns a connected socket that the caller must close, or -1. The local port stays 0, so the
// system picks one, while the bound address is the one the server sees as the peer's.
int connectFrom(const std::string& fromAddress, int port, const std::string& toAddress) {
    // The server logs its listening line just before it binds, so a refused connect is tried
    // again for a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            return -1;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, fromAddress.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<unsigned short>(port));
        inet_pton(AF_INET, toAddress.c_str(), &remote.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0) {
            return fd;
        }
        // Saved first, because close may overwrite errno. Anything but a refusal, a failed bind
        // included, gives up at once; a retry takes a new socket.
        const int error = errno;
        ::close(fd);
        if (error != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Searches the whole text after each read, so a marker split over two reads is found. The result
// may run past the marker, and lacks it after a time-out or close.
std::string readUntil(int fd, const std::string& marker, std::chrono::milliseconds timeout) {
    const auto deadline = clock_t_::now() + timeout;
    std::string text;
    while (text.find(marker) == std::string::npos && remainingMs(deadline) > 0) {
        if (!readSome(fd, text, remainingMs(deadline))) {
            break;
        }
    }
    return text;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
    std::string text;
    readFor(fd, timeout, text);
    return text;
}

// Appends to text and returns true when the time passed with the connection open, false as soon as
// it closed or failed.
bool readFor(int fd, std::chrono::milliseconds time, std::string& text) {
    const auto deadline = clock_t_::now() + time;
    while (remainingMs(deadline) > 0) {
        if (!readSome(fd, text, remainingMs(deadline))) {
            return false;
        }
    }
    return true;
}

// May return more than n bytes, since one read takes whatever has arrived, up to 64 KB; fewer mean
// a time-out or a close.
std::string readBytes(int fd, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = clock_t_::now() + timeout;
    std::string text;
    while (text.size() < n && remainingMs(deadline) > 0) {
        if (!readSome(fd, text, remainingMs(deadline))) {
            break;
        }
    }
    return text;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::string bytes(n, '\0');
    // The same seed gives the same bytes. The seed alters only the low 32 bits, so the state
    // cannot start at zero, a value the xorshift steps would never leave.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

testEncoder::testEncoder(int sourcePort, const std::string& toAddress)
    : fd(connectFrom("127.0.0.1", sourcePort, toAddress)) {}

testEncoder::~testEncoder() {
    // The feeder writes to fd, so it must be joined before the descriptor is closed and its number
    // can be reused.
    stop();
    close();
}

// Returns the server's answer up to the blank line, empty when the password could not be sent, and
// possibly cut short after 5 seconds.
std::string testEncoder::login(const std::string& password) {
    if (!sendAll(fd, password + "\r\n")) {
        return std::string();
    }
    return readUntil(fd, "\r\n\r\n", std::chrono::seconds(5));
}

bool testEncoder::startMP3Stream(const std::string& name) {
    // The answer must match to the byte; the headers go out only after that.
    return login("sourcepass") == "OK2\r\nicy-caps:11\r\n\r\n" &&
           sendHeaders("icy-name:" + name +
                       "\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\n\r\n");
}

void testEncoder::startAudio(const std::string& audio, size_t bytesPerSecond, size_t burstBytes,
                             size_t writeBytes) {
    // The audio is copied into the thread, so the caller's string may go. Start no second feeder
    // before stop has joined the first: assigning over a joinable thread terminates the process.
    feeder = std::thread([this, audio, bytesPerSecond, burstBytes, writeBytes] {
        constexpr auto tick = std::chrono::milliseconds(20);
        const auto start = clock_t_::now();
        size_t done = 0;
        while (!stopping && done < audio.size()) {
            const double seconds = std::chrono::duration<double>(clock_t_::now() - start).count();
            // Computed from the time since the start, not per tick, so a late wake-up is made good
            // by the next write. With 16000 bytes per second, a burst of 32000 and writeBytes 417,
            // after 0.5 s 40000 bytes are due, rounded down to 39615 (95 whole pieces).
            size_t due = burstBytes + static_cast<size_t>(seconds * bytesPerSecond);
            if (writeBytes != 0) {
                due -= due % writeBytes;
            }
            // Capped after the rounding, so the end of the audio goes out even when it is no whole
            // piece: 1000 bytes in pieces of 417 end with 166.
            due = std::min(audio.size(), due);
            if (due > done) {
                if (!sendAll(fd, audio.substr(done, due - done))) {
                    return;
                }
                done = due;
                sent = done;
            }
            std::this_thread::sleep_for(tick);
        }
    });
}

void testEncoder::stop() {
    stopping = true;
    // May be called again, as a joined thread is no longer joinable. The flag is read between
    // writes, so the join waits for a write in progress.
    if (feeder.joinable()) {
        feeder.join();
    }
}

void testEncoder::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool testEncoder::closedByServer(std::chrono::milliseconds timeout) {
    const auto deadline = clock_t_::now() + timeout;
    std::string text;
    while (remainingMs(deadline) > 0) {
        if (!readSome(fd, text, remainingMs(deadline))) {
            // True only for a close without a single byte before it; a server that answered first
            // gives false, as does a time-out.
            return text.empty();
        }
    }
    return false;
}

rawListener::rawListener(int port, const std::string& request, const std::string& fromAddress,
                         const std::string& toAddress)
    : fd(connectFrom(fromAddress, port, toAddress)) {
    if (fd >= 0) {
        sendAll(fd, request);
    }
}

rawListener::~rawListener() {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::string rawListener::head(std::chrono::milliseconds timeout) {
    // The read may bring body bytes along with the head. They stay in rest, which holds what was
    // read but not yet handed out.
    rest += readUntil(fd, "\r\n\r\n", timeout);
    const size_t end = rest.find("\r\n\r\n");
    // Without a complete head everything received is handed over, so the test can show it.
    if (end == std::string::npos) {
        std::string all;
        all.swap(rest);
        return all;
    }
    std::string h = rest.substr(0, end + 4);
    rest.erase(0, end + 4);
    return h;
}

// Takes from rest first and reads only the shortfall. With 100 bytes in rest and n = 500 it asks
// for 400; if 1000 arrive, 500 are returned and 600 stay in rest. The result is shorter after a
// time-out or close.
std::string rawListener::body(size_t n, std::chrono::milliseconds timeout) {
    if (rest.size() < n) {
        rest += readBytes(fd, n - rest.size(), timeout);
    }
    std::string b = rest.substr(0, n);
    rest.erase(0, b.size());
    return b;
}

std::string rawListener::takeRest() {
    std::string taken;
    taken.swap(rest);
    return taken;
}

std::string rawListener::untilClosed(std::chrono::milliseconds timeout) {
    std::string all = rest + readUntilClosed(fd, timeout);
    rest.clear();
    return all;
}

std::string findProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH entry means the current folder, as in a shell.
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

int runProgram(const std::vector<std::string>& argv, std::string& output,
               std::chrono::milliseconds timeout, const std::string& inputFile) {
    const std::string outputFile = temporaryFile();
    const pid_t pid = spawnProgram(argv, outputFile, inputFile);
    if (pid < 0) {
        output = argv.at(0) + " is not installed";
        unlink(outputFile.c_str());
        return 127;
    }
    bool ended = false;
    const int status = waitFor(pid, timeout, ended);
    // Read after the program was reaped, so its output is complete; after a time-out (-2) it holds
    // what was written until the kill.
    output = readWholeFile(outputFile);
    unlink(outputFile.c_str());
    return status;
}

backgroundProgram::backgroundProgram(const std::vector<std::string>& argv,
                                     const std::string& outputFile, const std::string& inputFile)
    : pid(spawnProgram(argv, outputFile, inputFile)) {}

backgroundProgram::~backgroundProgram() {
    // With no time left, waitFor kills a program still running and reaps it.
    finish(std::chrono::milliseconds(0));
}

int backgroundProgram::finish(std::chrono::milliseconds timeout) {
    // A reaped pid may be given to another process, so it is never waited for or killed twice;
    // only the first call yields the status.
    if (pid <= 0 || ended) {
        return -1;
    }
    return waitFor(pid, timeout, ended);
}

// Takes over the connection, which must not be null, and the bytes its listener had already read.
// The thread uses the other members at once, and members are initialised in the order of their
// declaration, so reader must stay declared after all it uses.
heldListener::heldListener(std::unique_ptr<rawListener> connected)
    : listener(std::move(connected)), received(listener->takeRest()),
      reader([this] { readUntilStopped(); }) {}

heldListener::~heldListener() {
    stopping = true;
    // Takes up to about 100 ms, one readFor slice; the thread must end before the members it uses
    // are destroyed.
    reader.join();
}

size_t heldListener::size() const {
    std::lock_guard<std::mutex> guard(lock);
    return received.size();
}

std::string heldListener::last(size_t n) const {
    std::lock_guard<std::mutex> guard(lock);
    // Asking for more than was received gives all of it, as the start position cannot fall below
    // 0.
    return received.substr(received.size() - std::min(n, received.size()));
}

bool heldListener::waitBeyond(size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = clock_t_::now() + timeout;
    // Strictly more than n: passing an earlier size() waits for at least one new byte.
    while (size() <= n) {
        if (closedByServer() || clock_t_::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void heldListener::readUntilStopped() {
    while (!stopping) {
        std::string chunk;
        // Reads into a local chunk without the lock, so size and last need not wait out the 100
        // ms.
        const bool open = readFor(listener->socket(), std::chrono::milliseconds(100), chunk);
        std::lock_guard<std::mutex> guard(lock);
        received += chunk;
        if (!open) {
            closed = true;
            return;
        }
    }
}

// Returns an empty string on success, otherwise the reason with ffmpeg's status and output. For 5
// seconds at 440 Hz the source is "sine=frequency=440:sample_rate=44100:duration=5"; -y overwrites
// an existing file without asking.
std::string makeToneMP3(const std::string& path, int seconds, int frequency) {
    std::string output;
    const int status =
        runProgram({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=" + std::to_string(frequency) +
                        ":sample_rate=44100:duration=" + std::to_string(seconds),
                    "-c:a", "libmp3lame", "-b:a", "128k", "-y", path},
                   output, std::chrono::seconds(30));
    if (status != 0) {
        return "ffmpeg failed (" + std::to_string(status) + "): " + output;
    }
    return std::string();
}

} // namespace kxtest
