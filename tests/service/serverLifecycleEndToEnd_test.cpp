// The real binary's access lists, W3C log and directory waits across start-up and shutdown:
// the list files load in order with their log lines and are saved after the network threads
// stopped, a failed start-up leaves them untouched, and shutdown waits for the directory's
// final remove while the network threads still run.
#include "support/directoryDouble.h"
#include "support/loopbackSockets.h"
#include "support/serverProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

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

std::string yp2Answer(const std::string& inner) {
    return kxtest::httpAnswer(200, "OK",
                              "<?xml version=\"1.0\"?><yp><resp>" + inner + "</resp></yp>");
}

// Sends everything; false when the peer went away.
bool sendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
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
    ASSERT_TRUE(sendAll(source, "sourcepass\r\n"));
    EXPECT_EQ(receiveSome(source), "OK2\r\nicy-caps:11\r\n\r\n");
    ASSERT_TRUE(sendAll(source, "content-type:audio/mpeg\r\nicy-name:Live\r\nicy-pub:1\r\n"
                                "icy-br:128\r\n\r\n"));
    ASSERT_TRUE(sendAll(source, std::string(4096, '\x55')));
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
