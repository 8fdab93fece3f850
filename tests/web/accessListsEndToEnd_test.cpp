// End to end on the real binary: which ban and reserved-IP lists a request is looked up in. A
// stream request and a page request are refused when the address is banned in the server-wide
// list 0, in the list of the request's sid or in the list of the stream its path names, unless
// it is reserved in one of those lists; a listener's admission to a full stream (v1 or Quillon
// 2.1) uses the same reserved lists. A stream's reserved-only and relay rules hold whether the
// request names it by sid, by "/stream/N" or by its configured path. Each row connects from its own
// loopback address (127.0.0.2 and up), each listed differently in the lists the server loads at
// start-up.
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection: close\r\n\r\n";
const std::string headers = "icy-name:Lists\r\nicy-pub:0\r\nicy-br:128\r\n"
                            "content-type:audio/mpeg\r\n\r\n";

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

class accessListsEndToEnd : public kxtest::serverBinaryTest {
protected:
    // Starts the server with its list files and a source feeding stream 1.
    void start(const std::vector<std::string>& extraLines, const std::string& banList0,
               const std::string& banList1, const std::string& ripList0,
               const std::string& ripList1) {
        server = std::make_unique<kxtest::serverProcess>(extraLines);
        const std::string folder = server->directory();
        std::ofstream(server->configPath(), std::ios::app)
            << "streamid_1=1\nstreampath_1=/stream/1\nstreambanfile_1=" << folder
            << "/s1.ban\nstreamripfile_1=" << folder << "/s1.rip\n";
        writeFile(folder + "/kx_serv.ban", banList0);
        writeFile(folder + "/s1.ban", banList1);
        writeFile(folder + "/kx_serv.rip", ripList0);
        writeFile(folder + "/s1.rip", ripList1);
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
        const int base = server->portBase();
        ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
        encoder = std::make_unique<kxtest::testEncoder>(base + 1);
        ASSERT_EQ(encoder->login("sourcepass"), "OK2\r\nicy-caps:11\r\n\r\n") << server->output();
        ASSERT_TRUE(encoder->sendHeaders(headers));
        encoder->startAudio(kxtest::randomBytes(400000), 16000, 64000);
        ASSERT_TRUE(waitUntilServed());
    }

    // What the server answers first to a request for the target from the address; the agent
    // picks the listener protocol.
    std::string answerTo(const std::string& from, const std::string& target,
                         const std::string& agent = "Lists/1") {
        kxtest::rawListener peer(server->portBase(),
                                 "GET " + target + " HTTP/1.0\r\nUser-Agent: " + agent + "\r\n\r\n",
                                 from);
        return peer.head();
    }

    // The source is attached once an unlisted address gets the stream.
    bool waitUntilServed() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (answerTo("127.0.0.9", "/stream/1").rfind("ICY 200 OK", 0) == 0) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::unique_ptr<kxtest::serverProcess> server;
    std::unique_ptr<kxtest::testEncoder> encoder;
};

struct row_t {
    const char* from;
    const char* target;
    bool refused;
};

TEST_F(accessListsEndToEnd, banAndReserveMatrixOverListZeroTheSidAndThePathsStream) {
    // 127.0.0.2 banned in list 0 (a comment holding ";"), .3 in list 1; .4 banned in list 0 and
    // reserved in list 1; .5 banned in list 1 and reserved in list 0; .6 in no list.
    start({}, "127.0.0.2;255;stream 1 page; by the admin\n127.0.0.4;255;\n",
          "127.0.0.3;255;list 1\n127.0.0.5;255;\n", "127.0.0.5\n", "127.0.0.4\n");
    const row_t rows[] = {
        {"127.0.0.2", "/", true},
        {"127.0.0.2", "/?sid=1", true},
        {"127.0.0.2", "/stream/1?sid=1", true},
        {"127.0.0.2", "/;stream.mp3?sid=9", true},
        {"127.0.0.2", "/index.html?sid=1", true},
        {"127.0.0.2", "/index.html", true},
        {"127.0.0.3", "/stream/1", true},
        {"127.0.0.3", "/", true},
        {"127.0.0.3", "/?sid=2", true},
        {"127.0.0.3", "/index.html?sid=1", true},
        {"127.0.0.3", "/index.html?sid=2", false},
        {"127.0.0.3", "/index.html", false},
        {"127.0.0.4", "/stream/1", false},
        {"127.0.0.4", "/index.html?sid=1", false},
        {"127.0.0.4", "/index.html?sid=2", true},
        {"127.0.0.5", "/stream/1", false},
        {"127.0.0.5", "/?sid=1", false},
        {"127.0.0.5", "/index.html?sid=1", false},
        {"127.0.0.6", "/stream/1", false},
        {"127.0.0.6", "/index.html?sid=1", false},
    };
    for (const row_t& row : rows) {
        const std::string answer = answerTo(row.from, row.target);
        SCOPED_TRACE(std::string(row.from) + " " + row.target);
        if (row.refused) {
            EXPECT_EQ(answer, forbidden);
        } else if (std::string(row.target).rfind("/index.html", 0) == 0) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
        } else {
            EXPECT_EQ(answer.rfind("ICY 200 OK", 0), 0u) << answer;
        }
    }
}

TEST_F(accessListsEndToEnd, anAddressReservedInListZeroIsAdmittedToAFullStream) {
    start({"maxuser=1"}, "", "", "127.0.0.7\n", "");
    // waitUntilServed's listener has gone; the slot may take a moment to free.
    std::unique_ptr<kxtest::rawListener> holder;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string head;
    while (std::chrono::steady_clock::now() < deadline) {
        holder = std::make_unique<kxtest::rawListener>(
            server->portBase(), "GET /stream/1 HTTP/1.0\r\n\r\n", "127.0.0.8");
        head = holder->head();
        if (head.rfind("ICY 200 OK", 0) == 0) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(head.rfind("ICY 200 OK", 0), 0u) << head;
    EXPECT_EQ(answerTo("127.0.0.10", "/stream/1").rfind("ICY 503 Server Full", 0), 0u)
        << "the stream is full for an address reserved nowhere";
    EXPECT_EQ(answerTo("127.0.0.10", "/stream/1", "Quillon/2.1"),
              "HTTP/1.1 503 Server limit reached\r\n\r\n")
        << "and for a Quillon 2.1 listener from there";
    // The reserved Quillon 2.1 listener pushes the holder out and stays: the stream is full
    // again for the v1 listener after it.
    kxtest::rawListener reservedQuillon(server->portBase(),
                                        "GET /stream/1 HTTP/1.0\r\nUser-Agent: Quillon/2.1\r\n\r\n",
                                        "127.0.0.7");
    EXPECT_EQ(reservedQuillon.head().rfind("HTTP/1.1 200 OK", 0), 0u)
        << "a reservation on stream 1's page (list 0) counts for a Quillon 2.1 listener of "
           "/stream/1";
    EXPECT_EQ(answerTo("127.0.0.7", "/stream/1").rfind("ICY 200 OK", 0), 0u) << "and for a v1 one";
}

} // namespace

struct ruleRow_t {
    const char* from;
    const char* target;
    const char* agent;
    bool refused;
};

TEST_F(accessListsEndToEnd, aStreamsReservedOnlyAndRelayRulesHoldHoweverTheRequestNamesIt) {
    // Stream 2 serves reserved addresses only and no relays; 127.0.0.4 is reserved in list 0,
    // 127.0.0.9 nowhere. Stream 1 keeps the server-wide rules.
    start({"streamid_2=2", "streampath_2=/two", "streamriponly_2=1", "streamallowrelay_2=0"}, "",
          "", "127.0.0.4\n", "");
    const char* relay = "Larkspan/1.0 relay";
    const ruleRow_t rows[] = {
        {"127.0.0.9", "/stream/2", "Lists/1", true},  {"127.0.0.9", "/stream/2/", "Lists/1", true},
        {"127.0.0.9", "/two", "Lists/1", true},       {"127.0.0.9", "/two", "Quillon/2.1", true},
        {"127.0.0.9", "/?sid=2", "Lists/1", true},    {"127.0.0.9", "/stream/1", "Lists/1", false},
        {"127.0.0.4", "/stream/2", "Lists/1", false}, {"127.0.0.4", "/two", "Lists/1", false},
        {"127.0.0.4", "/stream/2", relay, true},      {"127.0.0.4", "/two", relay, true},
        {"127.0.0.4", "/?sid=2", relay, true},        {"127.0.0.4", "/stream/1", relay, false},
    };
    for (const ruleRow_t& row : rows) {
        SCOPED_TRACE(std::string(row.from) + " " + row.target + " " + row.agent);
        const std::string answer = answerTo(row.from, row.target, row.agent);
        if (row.refused) {
            EXPECT_EQ(answer, forbidden);
        } else {
            EXPECT_NE(answer, forbidden);
            EXPECT_FALSE(answer.empty());
        }
    }
    EXPECT_EQ(answerTo("127.0.0.4", "/stream/1", relay).rfind("ICY 200 OK", 0), 0u)
        << "stream 1 takes relays";
}
