// The real binary's access lists, W3C log and directory waits across start-up and shutdown:
// the list files load in order with their log lines and are saved after the network threads
// stopped, a failed start-up leaves them untouched, shutdown ends idle feeders at once, and it
// waits for the directory's final remove while the network threads still run.
#include "support/directoryDouble.h"
#include "support/loopbackSockets.h"
#include "support/quil2Encoder.h"
#include "support/scriptedUpstream.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class serverLifecycle : public kxtest::serverBinaryTest {};

using kxtest::listeningLine;
using kxtest::messagesInOrder;

void writeFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

bool fileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// A ban file the loader reads but does not keep byte for byte: the byte-order mark and the
// blanks go, so a save shows in the file.
const std::string looseBanFile = "\xEF\xBB\xBF"
                                 "10.0.0.1;255;a\n"
                                 "10.0.0.2;0;b  \n";
const std::string savedBanFile = "10.0.0.1;255;a\n"
                                 "10.0.0.2;0;b\n";
const std::string looseRipFile = "  10.0.0.9 \n";

TEST_F(serverLifecycle, listFilesLoadInOrderAndAreSavedAtShutdown) {
    const std::string folder = kxtest::makeTempFolder();
    const std::string streamBan = folder + "/s2.ban";
    kxtest::serverProcess server(
        {"streamid_2=2", "streamauthhash_2=h2", "streambanfile_2=" + streamBan});
    const std::string dir = server.directory();
    writeFile(dir + "/kx_serv.ban", looseBanFile);
    writeFile(dir + "/kx_serv.rip", looseRipFile);
    writeFile(streamBan, "10.2.0.1;255;x\n");
    writeFile(dir + "/kx_w3c.log", "an old access line\n");

    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    server.sendSignal(SIGTERM);
    ASSERT_EQ(server.waitForExit(), 0) << server.errors();
    const int p = server.portBase();
    EXPECT_TRUE(messagesInOrder(
        server.outputMessages(),
        {"[MAIN] Starting 2 network threads", "[BAN] Banned 2 IP's (0)", "[BAN] Banned 1 IP (2)",
         "[RIP] Reserved 1 IP (0)", listeningLine(p + 1), listeningLine(p), "[MAIN] Exiting loop",
         "[MAIN] Terminating sources", "[MAIN] Waiting for final YP remsrvs",
         "[MAIN] Runner shutdown", "<***>\tLogger shutdown"}))
        << server.output();
    EXPECT_EQ(kxtest::readFile(dir + "/kx_serv.ban"), savedBanFile);
    EXPECT_EQ(kxtest::readFile(dir + "/kx_serv.rip"), "10.0.0.9\n");
    EXPECT_EQ(kxtest::readFile(streamBan), "10.2.0.1;255;x\n");
    EXPECT_FALSE(fileExists(dir + "/kx_serv.ban.tmp"));
    EXPECT_EQ(kxtest::readFile(dir + "/kx_w3c.log"), "an old access line\n")
        << "appended to, never emptied";
    kxtest::removeFolder(folder);
}

TEST_F(serverLifecycle, savesAreLeftOutWhenSwitchedOff) {
    kxtest::serverProcess server({"savebanlistonexit=0", "saveriplistonexit=0"});
    const std::string dir = server.directory();
    writeFile(dir + "/kx_serv.ban", looseBanFile);
    writeFile(dir + "/kx_serv.rip", looseRipFile);
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output();
    server.sendSignal(SIGTERM);
    ASSERT_EQ(server.waitForExit(), 0);
    EXPECT_EQ(kxtest::readFile(dir + "/kx_serv.ban"), looseBanFile);
    EXPECT_EQ(kxtest::readFile(dir + "/kx_serv.rip"), looseRipFile);
}

TEST_F(serverLifecycle, portInUseEndsWith254AndLeavesListFilesUntouched) {
    kxtest::serverProcess server;
    const std::string dir = server.directory();
    writeFile(dir + "/kx_serv.ban", looseBanFile);
    writeFile(dir + "/kx_serv.rip", looseRipFile);
    const int holder = kxtest::listenOnLoopbackPort(server.portBase());
    ASSERT_GE(holder, 0);
    server.start();
    EXPECT_EQ(server.waitForExit(), 254);
    close(holder);
    EXPECT_TRUE(messagesInOrder(server.outputMessages(),
                                {"[BAN] Banned 2 IP's (0)", "[RIP] Reserved 1 IP (0)",
                                 "[MAIN] Terminating sources", "[MAIN] Runner shutdown"}))
        << server.output();
    EXPECT_EQ(kxtest::readFile(dir + "/kx_serv.ban"), looseBanFile);
    EXPECT_EQ(kxtest::readFile(dir + "/kx_serv.rip"), looseRipFile);
}

// The time stamp of the first log line holding the text, as seconds; -1 when there is none.
long loggedAt(const std::string& output, const std::string& text) {
    const size_t at = output.find(text);
    if (at == std::string::npos) {
        return -1;
    }
    const size_t line = output.rfind('\n', at);
    std::tm when{};
    if (!strptime(output.c_str() + (line == std::string::npos ? 0 : line + 1), "%Y-%m-%d %H:%M:%S",
                  &when)) {
        return -1;
    }
    return static_cast<long>(mktime(&when));
}

// A feeder whose encoder or upstream has gone quiet (connected, sending nothing) is woken by the
// shutdown's kill of its stream and ends at once: the shutdown does not wait the 10 s it allows
// its sources, whichever kind of feeder it is.
TEST_F(serverLifecycle, shutdownEndsIdleFeedersAtOnce) {
    const std::string quillonHead = "HTTP/1.1 200 OK\r\nContent-Type: misc/quillon(audio/mpeg)\r\n"
                                    "Quillon-Max-Msg: 4096\r\nQuillon-Bitrate: 128000\r\n\r\n";
    const std::string icyHead = "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n";
    struct row_t {
        const char* name;
        std::string upstreamAnswer; // a relay's upstream answers this and goes quiet
        // Connects the feeder once the server listens; the objects it keeps stay until the end.
        std::function<void(const kxtest::serverProcess&, std::vector<std::shared_ptr<void>>&)>
            connect;
        const char* ready; // the log line that says the stream is fed
    };
    const row_t rows[] = {
        {"v1 source", "",
         [](const kxtest::serverProcess& server, std::vector<std::shared_ptr<void>>& kept) {
             auto encoder = std::make_shared<kxtest::testEncoder>(server.portBase() + 1);
             EXPECT_EQ(encoder->login("sourcepass"), "OK2\r\nicy-caps:11\r\n\r\n");
             EXPECT_TRUE(encoder->sendHeaders("content-type:audio/mpeg\r\n\r\n"));
             EXPECT_TRUE(kxtest::sendAll(encoder->socket(), std::string(4096, '\x55')));
             kept.push_back(encoder);
         },
         "] Larkspan source connection."},
        {"Quillon 2 source", "",
         [](const kxtest::serverProcess& server, std::vector<std::shared_ptr<void>>& kept) {
             auto encoder = std::make_shared<kxtest::quil2Encoder>(server.portBase());
             EXPECT_EQ(encoder->login20(2, "dj", "sourcepass"), "ACK:2:Allow");
             EXPECT_EQ(encoder->configure("Quiet", "Tests", "audio/mpeg", 128000),
                       "ACK:Data transfer mode");
             kept.push_back(encoder);
         },
         ""},
        {"Quillon relay feeder", quillonHead + kxtest::quilFrame(0x7000, std::string(400, 'a')),
         [](const kxtest::serverProcess&, std::vector<std::shared_ptr<void>>&) {},
         "Relay connected using Quillon protocol"},
        {"v1 relay feeder", icyHead + std::string(4096, '\x55'),
         [](const kxtest::serverProcess&, std::vector<std::shared_ptr<void>>&) {},
         "Relay connected using Larkspan protocol"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        kxtest::scriptedUpstream upstream([&row](kxtest::scriptedUpstream::connection_t& c) {
            c.send(row.upstreamAnswer);
            c.holdOpen();
        });
        std::vector<std::string> lines = {"autodumpsourcetime=60"};
        if (!row.upstreamAnswer.empty()) {
            lines.push_back("streamid_1=1");
            lines.push_back("streamrelayurl_1=" + upstream.url());
        }
        kxtest::serverProcess server(lines);
        ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output();
        ASSERT_TRUE(server.waitForOutput(listeningLine(server.portBase() + 1)));
        std::vector<std::shared_ptr<void>> kept;
        row.connect(server, kept);
        if (*row.ready != '\0') {
            ASSERT_TRUE(server.waitForLogLine(row.ready)) << server.output() << server.errors();
        }
        std::this_thread::sleep_for(300ms); // the feeder waits for its next bytes

        server.sendSignal(SIGTERM);
        // Well within the 10 s the shutdown would wait for a feeder that did not end.
        EXPECT_EQ(server.waitForExit(8s), 0) << server.output() << server.errors();
        const std::string output = server.output();
        const long killed = loggedAt(output, "[MAIN] Terminating sources");
        const long waited = loggedAt(output, "[MAIN] Waiting for final YP remsrvs");
        ASSERT_GE(killed, 0) << output;
        EXPECT_LE(waited - killed, 1) << "the feeder did not end with its stream:\n" << output;
    }
}

std::string yp2Answer(const std::string& inner) {
    return kxtest::httpAnswer(200, "OK",
                              "<?xml version=\"1.0\"?><yp><resp>" + inner + "</resp></yp>");
}

std::string receiveSome(int fd) {
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST_F(serverLifecycle, shutdownWaitsForTheFinalDirectoryRemove) {
    kxtest::directoryDouble directory;
    directory.script(kxtest::directoryDouble::answer(
        yp2Answer("<id>srv-1</id><updatefreq>300</updatefreq><station><name>Live</name>"
                  "<genre>Talk</genre><url>http://l.test</url></station>")));
    directory.script(kxtest::directoryDouble::gatedAnswer(
        yp2Answer("<status><statuscode>200</statuscode></status>")));
    kxtest::serverProcess server(
        {"publicserver=always", "ypport=" + std::to_string(directory.port())});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output();

    const int source = kxtest::connectToLoopback(server.portBase() + 1);
    ASSERT_GE(source, 0);
    ASSERT_TRUE(kxtest::sendAll(source, "sourcepass\r\n"));
    EXPECT_EQ(receiveSome(source), "OK2\r\nicy-caps:11\r\n\r\n");
    ASSERT_TRUE(kxtest::sendAll(source, "content-type:audio/mpeg\r\nicy-name:Live\r\nicy-pub:1\r\n"
                                        "icy-br:128\r\n\r\n"));
    ASSERT_TRUE(kxtest::sendAll(source, std::string(4096, '\x55')));
    ASSERT_TRUE(directory.waitForRequests(1, 10s)) << server.output();
    ASSERT_TRUE(server.waitForOutput("The station should now be listed", 10s)) << server.output();

    server.sendSignal(SIGTERM);
    ASSERT_TRUE(directory.waitForRequests(2, 10s)) << server.output();
    EXPECT_NE(kxtest::requestBody(directory.requests()[1]).find("<cmd op=\"remove\" seq=\"1\">"),
              std::string::npos);
    ASSERT_TRUE(server.waitForOutput("[MAIN] Waiting for final YP remsrvs", 10s));
    // The remove is not answered yet: the network threads must still be running.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.output().find("[MAIN] Runner shutdown"), std::string::npos);
    directory.openGate();
    EXPECT_EQ(server.waitForExit(), 0) << server.errors();
    close(source);
    EXPECT_TRUE(messagesInOrder(server.outputMessages(),
                                {"[MAIN] Terminating sources",
                                 "[MAIN] Waiting for final YP remsrvs", "[MAIN] Runner shutdown"}))
        << server.output();
}

} // namespace
