// httpframework_probe driven by real programs on 127.0.0.1: curl (exact heads, connection reuse
// and closing, chunked and large uploads, HEAD, 404), ab with HTTP/1.0 keep-alive, raw pipelined
// requests, a black-listed peer, a short wrk run, and the probe's client mode against Python's
// http.server.
#include "frameworkTestKit.h"
#include "support/serverProcess.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string probeBinary() {
#ifdef KX_PROBE_BINARY
    return KX_PROBE_BINARY;
#else
    return "";
#endif
}

// A program running in the background with its output (standard output and error) in a file;
// ended with SIGTERM when the object goes.
class runningProgram {
public:
    runningProgram(std::vector<std::string> const& argv, std::string const& outputFile)
        : output(outputFile) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~runningProgram() { stop(); }
    runningProgram(runningProgram const&) = delete;
    runningProgram& operator=(runningProgram const&) = delete;

    // Waits until the output holds the text; false when the time ran out.
    bool waitForOutput(std::string const& text, std::chrono::milliseconds timeout = 10000ms) {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (tempFolder::read(output).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string text() const { return tempFolder::read(output); }

    // SIGTERM, then the exit status (-1 for a signal, -2 when it had to be killed).
    int stop() {
        if (pid > 0)
            kill(pid, SIGTERM);
        return waitForExit(5000ms);
    }

    // The exit status once the program ends (-1 for a signal); killed after the time (-2).
    int waitForExit(std::chrono::milliseconds timeout) {
        if (pid <= 0)
            return -2;
        int status = 0;
        for (auto waited = 0ms; waited < timeout; waited += 10ms) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -2;
    }

    pid_t pid = -1;

private:
    std::string output;
};

class probeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (probeBinary().empty())
            GTEST_SKIP() << "the probe is not built";
        tempFolder::write(folder / "served.bin", "file of the probe\n");
        probe = std::make_unique<runningProgram>(
            std::vector<std::string>{probeBinary(), "--port", "0", "--file", folder / "served.bin",
                                     "--deny", "127.0.0.2"},
            folder / "probe.out");
        std::string const marker = "httpframework_probe listening on 127.0.0.1:";
        ASSERT_TRUE(probe->waitForOutput(marker)) << probe->text();
        std::string const out = probe->text();
        port = std::atoi(out.c_str() + out.find(marker) + marker.size());
        base = "http://127.0.0.1:" + std::to_string(port);
    }

    std::string run(std::vector<std::string> const& argv, int expectedStatus = 0) {
        std::string output;
        int const status = kxtest::runProgram(argv, output, 20000ms);
        EXPECT_EQ(status, expectedStatus) << output;
        return output;
    }

    // The probe's client mode: all it printed.
    std::string get(std::string const& url, int expectedStatus = 0) {
        runningProgram client({probeBinary(), "--get", url}, folder / "get.out");
        EXPECT_EQ(client.waitForExit(20000ms), expectedStatus) << client.text();
        return client.text();
    }

    tempFolder folder;
    std::unique_ptr<runningProgram> probe;
    int port = 0;
    std::string base;
};

std::string const curlHelloHead = "< HTTP/1.1 200 OK\r\n< Content-Type: text/plain\r\n"
                                  "< Content-Length: 5\r\n< \r\n";

size_t occurrences(std::string const& text, std::string const& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

TEST_F(probeTest, curlSeesTheExactHeadAndReusesTheConnection) {
    std::string const out = run({"curl", "-sv", base + "/t", base + "/t"});
    EXPECT_EQ(occurrences(out, curlHelloHead), 2u) << out;
    EXPECT_EQ(occurrences(out, "hello"), 2u) << out;
    EXPECT_NE(out.find("Re-using existing connection #0"), std::string::npos) << out;
    EXPECT_EQ(out.find("(#1)"), std::string::npos) << out;
}

TEST_F(probeTest, http10AndConnectionCloseRequestsCloseTheConnection) {
    for (auto const& flags : std::vector<std::vector<std::string>>{
             {"-0"}, {"-H", "Connection: close"}, {"-H", "connection: CLOSE"}}) {
        std::vector<std::string> argv = {"curl", "-sv"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back(base + "/t");
        argv.push_back(base + "/t");
        std::string const out = run(argv);
        EXPECT_EQ(occurrences(out, "hello"), 2u) << out;
        EXPECT_NE(out.find("(#1)"), std::string::npos) << flags.back() << "\n" << out;
    }
}

TEST_F(probeTest, curlUploadsAChunkedBodyToEcho) {
    std::string body;
    for (int i = 0; i < 3000; ++i)
        body += "line " + std::to_string(i) + "\n";
    tempFolder::write(folder / "upload.txt", body);
    std::string const out = run({"curl", "-s", "-H", "Transfer-Encoding: chunked", "--data-binary",
                                 "@" + folder / "upload.txt", base + "/echo"});
    EXPECT_EQ(out, body);
}

TEST_F(probeTest, curlSendsALargeUploadRightAfterTheInterimAnswer) {
    // curl asks for "100 Continue" before a body of more than a MiB, and waits a second for it.
    std::string const body = kxtest::randomBytes(1536 * 1024, 7);
    tempFolder::write(folder / "large.bin", body);
    std::string const trace = folder / "trace.txt";
    std::string const out = run({"curl", "-s", "--trace-ascii", trace, "--expect100-timeout", "30",
                                 "--data-binary", "@" + folder / "large.bin", base + "/echo"});
    EXPECT_EQ(out.size(), body.size());
    EXPECT_TRUE(out == body);
    std::string const log = tempFolder::read(trace);
    EXPECT_NE(log.find("Expect: 100-continue"), std::string::npos);
    EXPECT_NE(log.find("HTTP/1.1 100 Continue"), std::string::npos) << log.substr(0, 2000);
}

TEST_F(probeTest, abKeepsItsHttp10ConnectionsAliveForEveryRequest) {
    // ab's HTTP/1.0 keep-alive only goes on when the answer says so; else it waits for the close.
    std::string const out = run({"ab", "-k", "-n", "400", "-c", "4", "-s", "10", base + "/t"});
    EXPECT_NE(out.find("Complete requests:      400"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed requests:        0"), std::string::npos) << out;
    EXPECT_NE(out.find("Keep-Alive requests:    400"), std::string::npos) << out;
}

TEST_F(probeTest, headUnknownPathFileAndQueueAnswers) {
    EXPECT_EQ(run({"curl", "-sI", base + "/t"}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
    std::string const missing = run({"curl", "-sv", base + "/nothing"});
    // curl keeps the connection: the answer is an HTTP/1.1 one.
    EXPECT_NE(missing.find("< HTTP/1.1 404 Resource Not Found\r\n< Content-Type: text/html\r\n"
                           "< Content-Length: 92\r\n< \r\n"),
              std::string::npos)
        << missing;
    EXPECT_NE(missing.find("Resource Not Found (Tinserve)"), std::string::npos);
    EXPECT_EQ(run({"curl", "-s", base + "/f"}), "file of the probe\n");
    EXPECT_EQ(run({"curl", "-s", base + "/q"}), "queue worker answered /q\n");
}

TEST_F(probeTest, twoPipelinedRequestsInOneSendAreBothAnswered) {
    int fd = kxtest::connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    kxtest::sendAll(fd, "GET /t HTTP/1.1\r\nHost: a\r\n\r\nGET /q HTTP/1.1\r\nHost: a\r\n"
                        "Connection: close\r\n\r\n");
    EXPECT_EQ(kxtest::readUntilClosed(fd, 10000ms),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
              "Content-Length: 25\r\n\r\nqueue worker answered /q\n");
    close(fd);
}

TEST_F(probeTest, aBlackListedPeerIsRefused) {
    int fd = kxtest::connectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    kxtest::sendAll(fd, "GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(frameworkTest::closedWithin(fd, 5000ms, &answer));
    EXPECT_EQ(answer, "");
    close(fd);
    run({"curl", "-s", "--interface", "127.0.0.2", base + "/t"}, 52); // empty reply
}

TEST_F(probeTest, wrkGetsOnlySuccessfulAnswersWithoutSocketErrors) {
    // wrk counts an answer slower than its time-out as a socket error; on a loaded machine an
    // instrumented build can take a second or two now and then, so only a hang should count.
    std::string const out =
        run({"wrk", "-c", "50", "-t", "2", "-d", "3s", "--timeout", "20s", base + "/t"});
    EXPECT_NE(out.find("requests in"), std::string::npos) << out;
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
    EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
    EXPECT_EQ(probe->stop(), 0) << probe->text();
}

// The descriptor numbers the process holds.
std::set<int> openDescriptors(pid_t pid) {
    std::set<int> held;
    std::error_code error;
    for (auto const& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        held.insert(std::atoi(entry.path().filename().c_str()));
    return held;
}

// The lowest descriptor number the process does not hold: the number its next socket gets.
int lowestFreeDescriptor(pid_t pid) {
    std::set<int> const held = openDescriptors(pid);
    int lowest = 0;
    while (held.count(lowest))
        ++lowest;
    return lowest;
}

// Sets the soft descriptor limit of the running process (the hard one stays).
void setDescriptorLimit(pid_t pid, std::string const& soft) {
    std::string output;
    ASSERT_EQ(
        kxtest::runProgram({"prlimit", "--pid", std::to_string(pid), "--nofile=" + soft + ":"},
                           output, 20000ms),
        0)
        << output;
}

TEST(probeAtTheDescriptorLimit, keepsItsSocketPausesOnceAndServesTheBacklogAfter) {
    if (probeBinary().empty())
        GTEST_SKIP() << "the probe is not built";
    tempFolder folder;
    runningProgram probe({probeBinary(), "--port", "0"}, folder / "probe.out");
    std::string const marker = "httpframework_probe listening on 127.0.0.1:";
    ASSERT_TRUE(probe.waitForOutput(marker)) << probe.text();
    std::string const out = probe.text();
    int const port = std::atoi(out.c_str() + out.find(marker) + marker.size());
    std::string const pausing =
        "[HTTPSERVER] Could not accept a connection on 127.0.0.1:" + std::to_string(port) +
        " because Too many open files, pausing new connections";
    std::string const request = "GET /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    std::string const answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: "
                               "text/plain\r\nContent-Length: 5\r\n\r\nhello";
    // One exchange before the limit, so that the server's paths have run once with
    // descriptors to spare (the sanitizers need one to check a type the first time).
    int const first = kxtest::connectToLoopback(port);
    kxtest::sendAll(first, request);
    EXPECT_EQ(kxtest::readUntilClosed(first, 20000ms), answer);
    close(first);

    std::vector<int> peers;
    auto connectPeers = [&](int count) {
        for (int i = 0; i < count; ++i) {
            int const fd = kxtest::connectToLoopback(port);
            ASSERT_GE(fd, 0) << "connection " << peers.size() << " refused";
            peers.push_back(fd);
        }
    };
    // Held peers, accepted while descriptors are there; they have not asked yet.
    std::size_t const before = openDescriptors(probe.pid).size();
    connectPeers(20);
    for (int i = 0; i < 1000 && openDescriptors(probe.pid).size() < before + 20; ++i)
        std::this_thread::sleep_for(10ms);
    // Room for a few more; then more peers than that.
    setDescriptorLimit(probe.pid, std::to_string(lowestFreeDescriptor(probe.pid) + 4));
    connectPeers(30);
    ASSERT_TRUE(probe.waitForOutput(pausing)) << probe.text();
    connectPeers(10); // the listening socket is still there: they wait in its backlog
    setDescriptorLimit(probe.pid, "1024");

    // Every peer is answered, those from the backlog once the pause ends.
    for (int fd : peers)
        kxtest::sendAll(fd, request);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(kxtest::readUntilClosed(peers[i], 20000ms), answer) << "peer " << i;
        close(peers[i]);
    }
    EXPECT_EQ(occurrences(probe.text(), pausing), 1u) << probe.text();
    EXPECT_EQ(probe.stop(), 0) << probe.text();
}

bool waitUntilListening(int port) {
    for (int i = 0; i < 1000; ++i) {
        int const fd = kxtest::connectToLoopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(probeTest, clientModeFetchesFromPythonsHttpServer) {
    tempFolder root;
    tempFolder::write(root / "a.txt", "text of a\n");
    int const pyPort = kxtest::freePorts(1);
    runningProgram python({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                           root.path(), std::to_string(pyPort)},
                          folder / "python.out");
    ASSERT_TRUE(waitUntilListening(pyPort)) << python.text();
    std::string const pyBase = "http://127.0.0.1:" + std::to_string(pyPort);

    std::string const listing = get(pyBase + "/");
    EXPECT_EQ(listing.substr(0, 4), "200\n") << listing;
    EXPECT_NE(listing.find("a.txt"), std::string::npos) << listing;

    EXPECT_EQ(get(pyBase + "/a.txt?x=1%20&y=%41"), "200\ntext of a\n");
    EXPECT_TRUE(python.waitForOutput("\"GET /a.txt?x=1%20&y=%41 HTTP/1.1\" 200")) << python.text();
    EXPECT_EQ(get(pyBase + "/none").substr(0, 4), "404\n");
}

TEST_F(probeTest, clientModeFailsOnABodyShorterThanItsLength) {
    int const pyPort = kxtest::freePorts(1);
    std::string const script =
        "import http.server, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        self.send_response(200)\n"
        "        self.send_header('Content-Length', '10')\n"
        "        self.end_headers()\n"
        "        self.wfile.write(b'abcd')\n"
        "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
    tempFolder::write(folder / "short.py", script);
    runningProgram python({"python3", folder / "short.py", std::to_string(pyPort)},
                          folder / "short.out");
    ASSERT_TRUE(waitUntilListening(pyPort)) << python.text();
    std::string const out = get("http://127.0.0.1:" + std::to_string(pyPort) + "/", 1);
    EXPECT_EQ(out, "httpframework_probe: Premature end of stream\n");
}

} // namespace
