// End to end on 127.0.0.1 against the real kx_rado2 binary, with peers that behave as an
// attacker would: heads that never end (a repeated line, a fat head, a trickle of one byte a
// second) at the front door and at the v1 source, a source sending far faster than real time
// beside a listener and the pages on the same network thread, a loop of connections that reset
// at once, and a refused source. Each must be dropped in time with its log line, leave the
// others their share, and write a bounded number of log lines.
#include "foundation/base64.h"
#include "support/loopbackSockets.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_t_ = std::chrono::steady_clock;

const std::string ok2 = "OK2\r\nicy-caps:11\r\n\r\n";
constexpr int silenceLimit = 4; // autodumpsourcetime of these servers

class hostilePeers : public kxtest::serverBinaryTest {
protected:
    // Writes the configuration; files may be placed in the server's folder before start().
    void prepareServer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> lines = {"autodumpsourcetime=" + std::to_string(silenceLimit)};
        lines.insert(lines.end(), extra.begin(), extra.end());
        server = std::make_unique<kxtest::serverProcess>(lines);
        base = server->portBase();
    }
    void startServer(const std::vector<std::string>& extra = {}) {
        prepareServer(extra);
        start();
    }
    void start() {
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
        ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
    }

    // Everything the server wrote so far (error lines go to standard error).
    std::string logText() const { return server->output() + server->errors(); }
    size_t countInLog(const std::string& text) const {
        const std::string all = logText();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    bool logged(const std::string& text) const { return server->waitForLogLine(text); }
    // The hang-up lines written for listeners from the address (a player that left).
    size_t hangUpsInLog(const std::string& address) const {
        std::istringstream lines(logText());
        size_t n = 0;
        for (std::string line; std::getline(lines, line);) {
            // A player that left is noticed by the failed send or, while its listener waits,
            // by the close (or reset) itself.
            const bool hangUp =
                line.find(" Socket error while waiting to send data. ") != std::string::npos ||
                line.find(" Remote socket closed while waiting for data") != std::string::npos ||
                line.find(" Socket error while waiting for data. ") != std::string::npos;
            n += line.find("[DST " + address + ":") != std::string::npos && hangUp ? 1 : 0;
        }
        return n;
    }

    // A listener of stream 1 once its source is attached (retried while it gets a refusal).
    std::unique_ptr<kxtest::rawListener> playingListener() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto listener = std::make_unique<kxtest::rawListener>(base, "GET / HTTP/1.0\r\n\r\n");
            if (listener->head().rfind("ICY 200 OK", 0) == 0) {
                return listener;
            }
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }

    std::unique_ptr<kxtest::serverProcess> server;
    int base = 0;
};

int localPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// True once the server has closed the connection (end of file or a reset), within the time.
bool closedBy(int fd, clock_t_::time_point deadline) {
    char buffer[4096];
    while (clock_t_::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) {
            return true;
        }
    }
    return false;
}

// One hostile head: where it goes, what it sends, and the line that must end it.
struct hostileHead_t {
    const char* name;
    bool toSource;        // the v1 source port (after a good login) instead of the front door
    std::string sent;     // sent at once
    bool trickle;         // then one more byte a second, for ever
    std::string expected; // the log line's text after the connection's prefix
};

std::string repeated(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += line;
    }
    return out;
}

std::string fatHead() { // 40 KiB of header lines, each within the line limit
    std::string out;
    for (int i = 0; out.size() < 40 * 1024; ++i) {
        out += "X-" + std::to_string(i) + ": " + std::string(1990, 'f') + "\r\n";
    }
    return out;
}

// What one hostile peer saw: its prefix and whether (and how soon) it was dropped.
struct hostileOutcome_t {
    std::string prefix;
    bool dropped = false;
    double seconds = 0;
};

hostileOutcome_t runHostileHead(int base, const hostileHead_t& row) {
    hostileOutcome_t outcome;
    const auto start = clock_t_::now();
    const int fd = kxtest::connectFrom("127.0.0.1", row.toSource ? base + 1 : base);
    if (fd < 0) {
        return outcome;
    }
    const int port = localPort(fd);
    outcome.prefix = row.toSource ? "[SRC 127.0.0.1:" + std::to_string(port) + " sid=1]"
                                  : "[DST 127.0.0.1:" + std::to_string(port) + "]";
    if (row.toSource) {
        kxtest::sendAll(fd, "sourcepass\r\n");
        if (kxtest::readUntil(fd, "\r\n\r\n", 5s) != ok2) {
            close(fd);
            return outcome;
        }
    }
    kxtest::sendAll(fd, row.sent);
    const auto deadline = start + std::chrono::seconds(silenceLimit + 6);
    if (row.trickle) {
        while (!closedBy(fd, std::min(deadline, clock_t_::now() + 1s)) &&
               clock_t_::now() < deadline) {
            send(fd, "x", 1, MSG_NOSIGNAL);
        }
        outcome.dropped = clock_t_::now() < deadline;
    } else {
        outcome.dropped = closedBy(fd, deadline);
    }
    outcome.seconds = std::chrono::duration<double>(clock_t_::now() - start).count();
    close(fd);
    return outcome;
}

TEST_F(hostilePeers, endlessHeadsAreDroppedWithinTheSilenceLimit) {
    startServer();
    const std::vector<hostileHead_t> rows = {
        {"front door, one line repeated", false, "GET / HTTP/1.1\r\n" + repeated("X: v\r\n", 500),
         false, " Max HTTP header lines exceeded"},
        {"front door, 40 KiB head", false, "GET / HTTP/1.1\r\n" + fatHead(), false,
         " protocol header line is too large"},
        {"front door, a byte a second", false, "GET / HTTP/1.1\r\nX-Slow: ", true,
         " Timeout waiting for data"},
        {"request line, a byte a second", false, "GET /", true, " Timeout waiting for data"},
        {"v1 source, one line repeated", true, repeated("icy-name:x\r\n", 500), false,
         " Max icy header lines exceeded"},
        {"v1 source, 40 KiB head", true, fatHead(), false, " protocol header line is too large"},
        {"v1 source, a byte a second", true, "icy-name:", true, " Timeout waiting for data"},
    };
    std::vector<hostileOutcome_t> outcomes(rows.size());
    std::vector<std::thread> peers;
    for (size_t i = 0; i < rows.size(); ++i) {
        peers.emplace_back([&, i] { outcomes[i] = runHostileHead(base, rows[i]); });
    }
    for (std::thread& peer : peers) {
        peer.join();
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_TRUE(outcomes[i].dropped) << outcomes[i].seconds << " s";
        // The request line is the sniffer's: its prefix names the source side.
        std::string prefix = outcomes[i].prefix;
        if (rows[i].sent == "GET /") {
            prefix.replace(1, 3, "SRC");
        }
        EXPECT_TRUE(logged(prefix + rows[i].expected)) << logText();
    }
}

// Sends blocks of bytes at about bytesPerSecond until stopped, from a thread of its own.
class floodingSender {
public:
    floodingSender(int fd, size_t bytesPerSecond) : fd(fd) {
        worker = std::thread([this, bytesPerSecond] {
            const std::string block = kxtest::randomBytes(64 * 1024, 9);
            const auto start = clock_t_::now();
            while (!stopping) {
                const double due = std::chrono::duration<double>(clock_t_::now() - start).count() *
                                   static_cast<double>(bytesPerSecond);
                if (static_cast<double>(sent) >= due) {
                    std::this_thread::sleep_for(2ms);
                    continue;
                }
                if (!kxtest::sendAll(this->fd, block)) {
                    return;
                }
                sent += block.size();
            }
        });
    }
    ~floodingSender() {
        stopping = true;
        worker.join();
    }
    std::atomic<size_t> sent{0};

private:
    int fd;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// One network thread carries the source, a listener and the page requests: the source's reads
// are bounded per pass, so the others keep getting their turn.
TEST_F(hostilePeers, aSourceFasterThanRealTimeLeavesTheThreadsOthersTheirShare) {
    startServer({"cpucount=1"});
    kxtest::testEncoder encoder(base + 1);
    ASSERT_EQ(encoder.login("sourcepass"), ok2);
    ASSERT_TRUE(encoder.sendHeaders("icy-name:Fast\r\nicy-br:128\r\n\r\n"));
    ASSERT_TRUE(kxtest::sendAll(encoder.socket(), kxtest::randomBytes(64000, 3)));
    const std::unique_ptr<kxtest::rawListener> listener = playingListener();
    ASSERT_TRUE(listener) << logText();

    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    std::atomic<double> longestGap{0};
    std::thread reader([&] {
        auto last = clock_t_::now();
        while (!stop) {
            const std::string piece = listener->body(4096, 1s);
            const auto now = clock_t_::now();
            longestGap =
                std::max(longestGap.load(), std::chrono::duration<double>(now - last).count());
            last = now;
            received += piece.size();
        }
    });

    const auto start = clock_t_::now();
    double slowestPage = 0;
    size_t pages = 0;
    {
        floodingSender flood(encoder.socket(), 10 * 1000 * 1000);
        while (clock_t_::now() - start < 10s) {
            const auto asked = clock_t_::now();
            kxtest::rawListener page(base, "GET /index.html HTTP/1.0\r\n\r\n");
            const std::string answer = page.untilClosed(5s);
            slowestPage = std::max(slowestPage,
                                   std::chrono::duration<double>(clock_t_::now() - asked).count());
            EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer.substr(0, 80);
            ++pages;
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_GT(flood.sent.load(), 10u * 1000 * 1000) << "the source could not push";
    }
    const double seconds = std::chrono::duration<double>(clock_t_::now() - start).count();
    stop = true;
    reader.join();
    // The stream's own rate is 16000 bytes a second; the listener gets at least that, with no
    // long silence. (bench/run-hostile measures the figures; these bounds only catch starving.)
    EXPECT_GE(static_cast<double>(received.load()), 16000 * seconds);
    EXPECT_LT(longestGap.load(), 2.0);
    EXPECT_LT(slowestPage, 2.0) << pages << " pages";
}

TEST_F(hostilePeers, aResetLoopWritesAFewHundredLogLinesAtMost) {
    startServer();
    const size_t before = server->outputMessages().size();
    for (int i = 0; i < 10000; ++i) {
        const int fd = kxtest::connectFrom("127.0.0.1", base);
        ASSERT_GE(fd, 0) << i;
        const linger abort = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        close(fd);
    }
    // Every reset is handled, and the left-out count is written, within a few seconds.
    ASSERT_TRUE(logged("[LOG] Left out "));
    std::this_thread::sleep_for(3s);
    const size_t lines = server->outputMessages().size() - before;
    const std::string errors = server->errors();
    const size_t errorLines = static_cast<size_t>(std::count(errors.begin(), errors.end(), '\n'));
    EXPECT_LT(lines + errorLines, 400u) << logText().substr(0, 4000);
}

// The sum of N over the lines holding "Left out N line(s) of listeners from " + from + " ".
size_t leftOutOf(const std::string& text, const std::string& from) {
    static const std::string leftOut = "Left out ";
    size_t sum = 0;
    for (size_t at = text.find(leftOut); at != std::string::npos; at = text.find(leftOut, at + 1)) {
        const size_t number = at + leftOut.size();
        const size_t end = text.find_first_not_of("0123456789", number);
        const std::string rest = text.substr(end, text.find('\n', end) - end);
        if (end != number && (rest.rfind(" lines of listeners from " + from + " ", 0) == 0 ||
                              rest.rfind(" line of listeners from " + from + " ", 0) == 0)) {
            sum += std::stoul(text.substr(number, end - number));
        }
    }
    return sum;
}

size_t linesBeginningWith(const std::string& text, const std::string& prefix) {
    size_t n = text.rfind(prefix, 0) == 0 ? 1 : 0;
    for (size_t at = text.find("\n" + prefix); at != std::string::npos;
         at = text.find("\n" + prefix, at + 1)) {
        ++n;
    }
    return n;
}

// A listener that connects and leaves, thousands of times from one address: beyond five
// connections a second its lines are summarised once a second in the log and the W3C log, and
// every line is accounted for; the listeners of another address keep all their lines, and the
// one playing meanwhile keeps its rate.
TEST_F(hostilePeers, aListenerConnectAndLeaveLoopIsSummarisedPerAddress) {
    // Room for every listener the loop leaves behind until the server finds it gone, so that
    // each one is accepted and the lines can be counted exactly.
    startServer({"maxuser=5000"});
    kxtest::testEncoder encoder(base + 1);
    ASSERT_EQ(encoder.login("sourcepass"), ok2);
    ASSERT_TRUE(encoder.sendHeaders("icy-name:Loop\r\nicy-br:128\r\n\r\n"));
    encoder.startAudio(kxtest::randomBytes(2000000, 5), 16000, 64000);
    const std::unique_ptr<kxtest::rawListener> playing = playingListener();
    ASSERT_TRUE(playing) << logText();
    std::atomic<bool> stop{false};
    std::atomic<size_t> played{0};
    std::thread reader([&] {
        while (!stop) {
            played += playing->body(4096, 1s).size();
        }
    });

    constexpr int loops = 3000;
    constexpr size_t ordinary = 3;
    const auto start = clock_t_::now();
    for (int i = 0; i < loops; ++i) {
        kxtest::rawListener leaving(base, "GET / HTTP/1.0\r\nUser-Agent: LeaveLoop/1\r\n\r\n",
                                    "127.0.0.9");
        const std::string head = leaving.head();
        ASSERT_EQ(head.rfind("ICY 200 OK", 0), 0u) << i << ": " << head;
        if (i % (loops / ordinary) == 0) {
            kxtest::rawListener other(base, "GET / HTTP/1.0\r\nUser-Agent: Ordinary/1\r\n\r\n",
                                      "127.0.0.10");
            ASSERT_EQ(other.head().rfind("ICY 200 OK", 0), 0u) << i;
        }
    }
    const double seconds = std::chrono::duration<double>(clock_t_::now() - start).count();
    const std::string w3cPath = server->directory() + "/kx_w3c.log";
    // Every session ends and every summary is written within a few seconds: each accepted,
    // hang-up (the next send meets the closed socket) and closing line and each W3C line is
    // written or counted.
    size_t logLines = 0;
    size_t w3cLines = 0;
    for (int wait = 0; wait < 100 && (logLines < 3 * loops || w3cLines < loops); ++wait) {
        std::this_thread::sleep_for(100ms);
        const std::string w3cText = kxtest::readFile(w3cPath);
        logLines = countInLog(" client connection accepted. LeaveLoop/1") +
                   hangUpsInLog("127.0.0.9") + countInLog("Agent: `LeaveLoop/1'") +
                   leftOutOf(logText(), "127.0.0.9");
        w3cLines = linesBeginningWith(w3cText, "127.0.0.9 ") + leftOutOf(w3cText, "127.0.0.9");
    }
    stop = true;
    reader.join();
    EXPECT_EQ(logLines, 3u * loops);
    EXPECT_EQ(w3cLines, static_cast<size_t>(loops));
    const size_t written = countInLog(" client connection accepted. LeaveLoop/1");
    EXPECT_LE(written, 5 * (static_cast<size_t>(seconds) + 2)) << "five a second at most";
    EXPECT_GE(written, 5u);
    EXPECT_TRUE(logged("[LOG] Left out "));
    EXPECT_EQ(countInLog(" client connection accepted. Ordinary/1"), ordinary);
    EXPECT_EQ(countInLog("Agent: `Ordinary/1'"), ordinary);
    EXPECT_EQ(hangUpsInLog("127.0.0.10"), ordinary);
    EXPECT_EQ(countInLog("listeners from 127.0.0.10"), 0u);
    const std::string w3cText = kxtest::readFile(w3cPath);
    EXPECT_EQ(linesBeginningWith(w3cText, "127.0.0.10 "), ordinary);
    EXPECT_GE(linesBeginningWith(w3cText, "#Remark: Left out "), 1u);
    // The listener that played meanwhile got the stream's rate.
    const double playedFor = std::chrono::duration<double>(clock_t_::now() - start).count();
    EXPECT_GE(static_cast<double>(played.load()), 16000 * playedFor * 0.8);
}

TEST_F(hostilePeers, aRefusedSourceIsLoggedOnce) {
    startServer();
    kxtest::testEncoder first(base + 1);
    ASSERT_EQ(first.login("sourcepass"), ok2);
    ASSERT_TRUE(first.sendHeaders("icy-name:First\r\n\r\n"));
    ASSERT_TRUE(kxtest::sendAll(first.socket(), kxtest::randomBytes(16000, 4)));
    ASSERT_TRUE(playingListener()) << logText();

    const int fd = kxtest::connectFrom("127.0.0.1", base + 1);
    const std::string prefix = "[SRC 127.0.0.1:" + std::to_string(localPort(fd)) + " sid=1]";
    kxtest::sendAll(fd, "sourcepass\r\n");
    ASSERT_EQ(kxtest::readUntil(fd, "\r\n\r\n", 5s), ok2);
    kxtest::sendAll(fd, "icy-name:Second\r\n\r\n");
    const std::string refusal = " Could not create stream, a source is probably already connected.";
    ASSERT_TRUE(logged(prefix + refusal));
    EXPECT_TRUE(closedBy(fd, clock_t_::now() + 5s));
    close(fd);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(countInLog(refusal), 1u);
    EXPECT_EQ(countInLog(prefix + " " + prefix), 0u);
}

// Links planted where the server writes its access log and its list files point at files of
// someone else: the server neither empties nor overwrites them, and the links stay.
TEST_F(hostilePeers, plantedLinksToOtherFilesAreLeftUntouched) {
    prepareServer();
    const std::string folder = server->directory();
    const std::vector<std::pair<std::string, std::string>> planted = {
        {"kx_w3c.log", "someone's w3c victim\n"},
        {"kx_serv.ban", "10.9.9.9;255;someone's ban victim\n"},
        {"kx_serv.rip", "10.9.9.8\n"},
    };
    for (const auto& file : planted) {
        const std::string victim = folder + "/victim-" + file.first;
        FILE* out = fopen(victim.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs(file.second.c_str(), out);
        fclose(out);
        ASSERT_EQ(symlink(victim.c_str(), (folder + "/" + file.first).c_str()), 0);
    }
    start();
    for (const char* edit : {"mode=banip&ip1=10&ip2=1&ip3=2&ip4=3&banmsk=255",
                             "mode=ripip&ip1=10&ip2=1&ip3=2&ip4=4"}) {
        kxtest::rawListener admin(base, std::string("GET /admin.cgi?sid=1&pass=adminpass&") + edit +
                                            " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(admin.untilClosed().rfind("HTTP/1.1 302", 0), 0u) << edit;
    }
    server->sendSignal(SIGTERM);
    ASSERT_EQ(server->waitForExit(), 0) << logText();
    for (const auto& file : planted) {
        SCOPED_TRACE(file.first);
        EXPECT_EQ(kxtest::readFile(folder + "/victim-" + file.first), file.second);
        struct stat st {};
        ASSERT_EQ(lstat((folder + "/" + file.first).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    EXPECT_TRUE(logged("[W3C] Could not open file "));
    EXPECT_TRUE(logged("[BAN] Could not open ban file "));
    EXPECT_TRUE(logged("[RIP] Could not open rip file "));
}

// Files someone else prepared where the server keeps its access log and its lists (open to
// everyone, or another user's) are refused at start with a line that says why, and left as they
// were; a log file open to everyone stops the start.
TEST_F(hostilePeers, filesOthersMayWriteAreRefusedAtStartAndLeftAsTheyWere) {
    prepareServer();
    const std::string folder = server->directory();
    const bool root = geteuid() == 0;
    const struct {
        const char* name;
        const char* content;
        mode_t mode;
        bool otherOwner;
        const char* refusal;
    } files[] = {
        {"kx_w3c.log", "", 0666, false, "[W3C] Could not open file "},
        {"kx_serv.ban", "10.9.9.9;255;planted\n", 0622, false, "[BAN] Refusing ban file "},
        {"kx_serv.rip", "10.9.9.8\n", 0644, root, "[RIP] Refusing rip file "},
    };
    for (const auto& file : files) {
        const std::string path = folder + "/" + file.name;
        FILE* out = fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs(file.content, out);
        fclose(out);
        ASSERT_EQ(chmod(path.c_str(), file.mode), 0);
        if (file.otherOwner) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
    }
    start();
    server->sendSignal(SIGTERM);
    ASSERT_EQ(server->waitForExit(), 0) << logText();
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = folder + "/" + file.name;
        EXPECT_EQ(kxtest::readFile(path), file.content);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, file.mode);
        if (file.otherOwner || file.mode != 0644) {
            EXPECT_TRUE(logged(file.refusal + path + ": ")) << logText();
        }
    }
    EXPECT_TRUE(logged("[W3C] Could not open file " + folder +
                       "/kx_w3c.log: its group or others may write it (mode 0666)"));
    if (root) {
        EXPECT_TRUE(logged("[RIP] Refusing rip file " + folder +
                           "/kx_serv.rip: it belongs to user 65534, not to this server's user 0"));
    }

    const std::string log = server->logFilePath();
    ASSERT_EQ(std::remove(log.c_str()), 0);
    FILE* out = fopen(log.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fclose(out);
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    server->start();
    EXPECT_EQ(server->waitForExit(), 255);
    EXPECT_NE(server->errors().find("logger could not open file " + log +
                                    ": others may write it (mode 0666)"),
              std::string::npos)
        << server->errors();
    EXPECT_EQ(kxtest::readFile(log), "");
}

// Two starts and stops without a listener leave no empty log file: no empty backup of the log
// file, no empty access log.
TEST_F(hostilePeers, startsAndStopsLeaveNoEmptyLogFiles) {
    prepareServer();
    for (int run = 0; run < 2; ++run) {
        start();
        server->sendSignal(SIGTERM);
        ASSERT_EQ(server->waitForExit(), 0) << logText();
    }
    std::vector<std::string> empty;
    for (const auto& entry : std::filesystem::directory_iterator(server->directory())) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && entry.file_size() == 0 && name != "stderr.txt") {
            empty.push_back(name);
        }
    }
    EXPECT_TRUE(empty.empty()) << empty.front();
    EXPECT_TRUE(std::filesystem::exists(server->directory() + "/kx_serv_1.log"));
}

// One administration request a browser holding the administrator's credentials might send.
struct crossSiteRow_t {
    const char* name;
    std::string query;
    std::string fields;   // Origin and Referer lines ("%HOST%" is the server's own authority)
    std::string answered; // how the answer starts ("" for none: the title update closes)
};

// A page of another site can make a browser send the commands that change the server (with
// the credentials it holds) but names itself in Origin or Referer: refused. The server's own
// pages, programs sending neither field, and the title update go on as before.
TEST_F(hostilePeers, commandsFromAnotherSitesPageAreRefused) {
    startServer();
    const std::string own = "127.0.0.1:" + std::to_string(base);
    const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\n";
    const std::string redirected = "HTTP/1.1 302 Found\r\n";
    const std::vector<crossSiteRow_t> rows = {
        {"kick from another site's Origin", "mode=kicksrc&sid=1", "Origin: http://evil.example\r\n",
         forbidden},
        {"ban from another site's Referer", "mode=banip&sid=1&ip1=10&ip2=9&ip3=9&ip4=9&banmsk=255",
         "Referer: http://evil.example/page.html\r\n", forbidden},
        {"reload from an opaque origin", "mode=reload", "Origin: null\r\n", forbidden},
        {"reset from the same host, another port", "mode=resetxml&sid=1",
         "Origin: http://127.0.0.1\r\n", forbidden},
        {"ban from the server's own page", "mode=bandst&sid=1&bandst=10.8.8.8",
         "Origin: http://%HOST%\r\nReferer: http://%HOST%/admin.cgi?sid=1\r\n", redirected},
        {"unban by a program", "mode=unbandst&sid=1&bandst=10.8.8.8&banmsk=255", "", redirected},
        {"title update from anywhere", "mode=updinfo&sid=1&song=Cross%20Site",
         "Origin: http://evil.example\r\nReferer: http://evil.example/\r\n", ""},
    };
    const std::string credential = "Authorization: Basic " +
                                   base64::encode<std::string>(std::string("admin:adminpass")) +
                                   "\r\n";
    for (const crossSiteRow_t& row : rows) {
        SCOPED_TRACE(row.name);
        std::string fields = row.fields;
        for (size_t at = fields.find("%HOST%"); at != std::string::npos;
             at = fields.find("%HOST%")) {
            fields.replace(at, 6, own);
        }
        kxtest::rawListener peer(base, "GET /admin.cgi?" + row.query + " HTTP/1.1\r\nHost: " + own +
                                           "\r\n" + credential + fields + "\r\n");
        const std::string answer = peer.untilClosed();
        if (row.answered.empty()) {
            EXPECT_EQ(answer, "");
        } else {
            EXPECT_EQ(answer.rfind(row.answered, 0), 0u) << answer.substr(0, 200);
        }
    }
    EXPECT_TRUE(logged("Administration command refused. Request from another site "
                       "[http://evil.example]"));
    EXPECT_TRUE(logged("Administration command refused. Request from another site [null]"));
    EXPECT_TRUE(logged("[ADMINCGI] Title update [Cross Site]"));
    EXPECT_TRUE(logged("[10.8.8.8/255 (0)] Removed from ban list"));
    EXPECT_EQ(countInLog("10.9.9.9"), 0u) << "the refused ban was not added";
}

// The body of an HTTP answer, empty when the answer has no blank line.
std::string bodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// expat's verdict on a document: empty when it is well-formed, else the error and its line.
std::string expatError(const std::string& document) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    std::string error;
    if (XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) != XML_STATUS_OK) {
        error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return error.empty() && document.empty() ? "empty document" : error;
}

// A source's name and a title holding control bytes and bytes that are no UTF-8 still give XML
// statistics that an XML parser reads.
TEST_F(hostilePeers, xmlStatisticsStayWellFormedWhateverTheTextsHold) {
    startServer();
    kxtest::testEncoder encoder(base + 1);
    ASSERT_EQ(encoder.login("sourcepass"), ok2);
    ASSERT_TRUE(encoder.sendHeaders("icy-name:Bad\x01Name\xFF\xFE\r\nicy-genre:G\xC0\x80"
                                    "\x1B[31m\r\nicy-url:http://u/\xED\xA0\x80\r\n\r\n"));
    ASSERT_TRUE(kxtest::sendAll(encoder.socket(), kxtest::randomBytes(16000, 5)));
    ASSERT_TRUE(playingListener()) << logText();
    kxtest::rawListener title(base, "GET /admin.cgi?mode=updinfo&sid=1&pass=adminpass&song="
                                    "%01A%FF%FEB%0BC%EF%BF%BE HTTP/1.0\r\n\r\n");
    title.untilClosed();
    ASSERT_TRUE(logged("[ADMINCGI] Title update ["));
    for (const char* page : {"0", "1", "4"}) {
        kxtest::rawListener xml(base, std::string("GET /admin.cgi?mode=viewxml&sid=1&page=") +
                                          page + "&pass=adminpass HTTP/1.0\r\n\r\n");
        const std::string document = bodyOf(xml.untilClosed());
        EXPECT_EQ(expatError(document), "") << "page " << page << ": " << document;
        if (std::string(page) == "0") {
            EXPECT_NE(document.find("<SERVERTITLE>Bad\xEF\xBF\xBDName"), std::string::npos);
            EXPECT_NE(document.find("<SONGTITLE>\xEF\xBF\xBD"
                                    "A"),
                      std::string::npos);
        }
    }
}

} // namespace
