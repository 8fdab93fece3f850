// Directory protocol 1 through a real network thread against the loopback directory double:
// the /addsrv, /tchsrv and /remsrv requests, the icy- answer lines, the log lines, retries
// and the give-up after ypmaxretries.
#include "directory/yp1.h"

#include "directoryTestKit.h"

#include <gtest/gtest.h>

using namespace kxtest;
using uniString::utf8;

namespace {

// The protocol's verdict stands in the body lines. A refusal such as "icy-response: nak" therefore
// still travels as HTTP 200, and yp1 itself has to turn it into a retry.
std::string icyAnswer(const std::string& lines) {
    return httpAnswer(200, "OK", lines);
}

// The answer to the add carries icy-tchfrq 5, and the line shows 300: the value counts minutes and
// is kept in seconds.
const std::string listedLine =
    "I [YP1] /addsrv ack for stream 1. The station should now be listed in the Larkspan Radio "
    "Directory (YP). id=512 tchfreq=300";

// The calls to yp1 are static and reach the client that start() gave to the network thread.
// Entries are found by the address of the stream, so streamA and streamB are two stations. Tests
// wait for a log line or for pendingRequests() to reach zero before they rely on what an answer
// changed.
class yp1Test : public ::testing::Test {
protected:
    capturedLog log;
    directoryDouble directory;
    networkThread thread;
    int streamA = 0; // stands for a stream object: only its address is used
    int streamB = 0;

    void SetUp() override {
        configureDirectory(directory.port());
        directory.setDefault(directoryDouble::answer(icyAnswer("icy-response: ack\r\n")));
    }
    void TearDown() override {
        thread.stop();
        globalConfig.clearAll();
    }
    void start() {
        yp1* client = new yp1;
        client->setRetrySleepSecondsForTesting(0);
        thread.add(client);
    }
    // The Night stream of the examples: bitrate 128, 32 listeners, base port 8000.
    void addNight(void* who, unsigned long sid, const utf8& relayHost = utf8(), int relayPort = 0,
                  const utf8& title = "Night") {
        yp1::add(who, sid, 128, 8000, 32, title, "Jazz", "", "", "", "", "", relayHost, relayPort);
    }
    // Waits for the request with this index, counted from the start of the test, and cuts 4
    // characters in front and 9 behind. On a time-out it returns an empty string, so the caller's
    // comparison fails and nothing is read out of range.
    std::string target(std::size_t index) {
        EXPECT_TRUE(directory.waitForRequests(index + 1, std::chrono::seconds(5))) << log.dump();
        const auto sent = directory.requests();
        if (sent.size() <= index)
            return std::string();
        std::string line = requestLine(sent[index]);
        return line.substr(4, line.size() - 4 - 9); // between "GET " and " HTTP/1.1"
    }
};

TEST_F(yp1Test, listsTouchesAndDelistsAStream) {
    // Two scripted answers serve the add and the first touch. The later touches and the remove get
    // the default, a bare ack.
    directory.script(directoryDouble::answer(
        icyAnswer("icy-response: ack\r\nicy-id: 512\r\nicy-tchfrq: 5\r\n")));
    directory.script(directoryDouble::answer(
        icyAnswer("icy-response: ack\r\nicy-tchfrq: 2\r\nicy-backup: a:b\r\n")));
    start();

    EXPECT_FALSE(yp1::hasServerID());
    // Stream id 0 is logged as stream 1 in the ack below. The empty text fields of the add leave
    // no variable in the target.
    addNight(&streamA, 0);
    EXPECT_EQ(target(0), "/addsrv?br=128&g=Jazz&m=32&p=8000&t=Night&v=1");
    EXPECT_EQ(directory.requests()[0], "GET /addsrv?br=128&g=Jazz&m=32&p=8000&t=Night&v=1 "
                                       "HTTP/1.1\r\n"
                                       "Host: 127.0.0.1\r\n"
                                       "User-Agent: " +
                                           std::string(testUserAgent) +
                                           " \r\n"
                                           "Accept: */*\r\n"
                                           "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(log.waitFor(listedLine)) << log.dump();
    EXPECT_TRUE(yp1::hasServerID());

    // touch() returns what is known when it is called and not the outcome of its own request: 300
    // and 512 come from the add. The 2 minutes answered to this touch show as 120 in the next
    // call, which is why the test waits for the ack between them.
    yp1::tchsrvInfo info = yp1::touch(&streamA, 1, 8000, 2, 95, 1, 3, "");
    EXPECT_EQ(info.tchfreq, 300);
    EXPECT_EQ(info.id, 512);
    EXPECT_EQ(target(1), "/tchsrv?alt=95&cm=1&ct&ht=3&id=512&li=2&p=8000");
    ASSERT_TRUE(log.waitFor("I [YP1] /tchsrv ack for stream 1. tchfreq=120 backup=a:b"))
        << log.dump();
    info = yp1::touch(&streamA, 1, 8000, 0, 0, 0, 0, "Song & Title");
    EXPECT_EQ(info.tchfreq, 120);
    EXPECT_EQ(info.backup, utf8("a:b"));
    EXPECT_EQ(target(2), "/tchsrv?alt=0&cm=0&ct=Song%20%26%20Title&ht=0&id=512&li=0&p=8000");

    yp1::remove(&streamA, 1, 8000);
    EXPECT_EQ(target(3), "/remsrv?id=512&p=8000");
    ASSERT_TRUE(log.waitFor("I [YP1] /remsrv ack for stream 1. The station should now be "
                            "de-listed from the Larkspan Radio Directory (YP)."))
        << log.dump();
    ASSERT_TRUE(eventually([] { return yp1::pendingRequests() == 0; }));
    // The entry stays after the remove.
    EXPECT_EQ(yp1::touch(&streamA, 1, 8000, 0, 0, 0, 0, "").id, 512);
}

// The body lines of one answer to /addsrv and the verdict expected for it.
struct answerCase {
    const char* lines;
    const char* refusal; // the exception text of a refused answer; null when accepted
};

TEST_F(yp1Test, readsIcyLinesAsThePeerWritesThem) {
    // Names match in any letter case, with blanks before the colon and with a lone line feed, but
    // the value "ack" must be in lower case. When a name is repeated the last one counts, so nak
    // followed by ack is accepted. A missing id, "none" and 0 all end as a zero server ID. The
    // refusal text joins answer and error with a blank, which leaves two blanks when both are
    // empty.
    const answerCase cases[] = {
        {"ICY-RESPONSE : ack\r\nIcy-Id:7\r\nicy-tchfrq: 1\r\n", nullptr},
        {"icy-response:ack\nicy-id: 9\n", nullptr},
        {"junk line\r\nicy-response: nak\r\nicy-response: ack\r\nicy-id: 3\r\n", nullptr},
        {"icy-response: ACK\r\nicy-id: 7\r\n", "/addsrv error for stream 1. ACK "},
        {"icy-response: nak\r\nicy-error: Bad id\r\n", "/addsrv error for stream 1. nak Bad id"},
        {"", "/addsrv error for stream 1.  "},
        {"icy-response: ack\r\n", "addsrv error for stream 1. Zero server ID"},
        {"icy-response: ack\r\nicy-id: none\r\n", "addsrv error for stream 1. Zero server ID"},
        {"icy-response: ack\r\nicy-id: 0\r\n", "addsrv error for stream 1. Zero server ID"},
    };
    start();
    // One int per case gives each add its own address and so its own entry.
    int streams[sizeof(cases) / sizeof(cases[0])];
    std::size_t sent = 0;
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const answerCase& c = cases[i];
        directory.script(directoryDouble::answer(icyAnswer(c.lines)));
        // A refused add is sent again, so it needs a second, good answer and counts as two
        // requests.
        if (c.refusal) {
            directory.script(
                directoryDouble::answer(icyAnswer("icy-response: ack\r\nicy-id: 4\r\n")));
        }
        addNight(&streams[i], 0);
        sent += c.refusal ? 2 : 1;
        ASSERT_TRUE(eventually([] { return yp1::pendingRequests() == 0; })) << log.dump();
        EXPECT_EQ(directory.requests().size(), sent) << c.lines;
        EXPECT_TRUE(yp1::hasServerID()) << c.lines;
        if (c.refusal) {
            EXPECT_TRUE(log.has("W [YP1]  " + std::string(c.refusal) + " retrying"))
                << c.lines << "\n"
                << log.dump();
        }
    }
}

TEST_F(yp1Test, givesUpARefusedAddAfterYpMaxRetries) {
    globalConfig.setOption("ypmaxretries", "3");
    directory.setDefault(directoryDouble::answer(icyAnswer("icy-response: nak\r\n")));
    start();
    addNight(&streamA, 0);
    ASSERT_TRUE(
        log.waitFor("E [YP1]  Request [http://127.0.0.1:" + std::to_string(directory.port()) +
                    "/addsrv] failed. Retries exceeded."))
        << log.dump();
    EXPECT_EQ(directory.requests().size(), 3u);
    // Each of the three refusals leaves its warning, the last one too, before the line about
    // giving up.
    EXPECT_EQ(log.count("W [YP1]  /addsrv error for stream 1. nak  retrying"), 3u);
    ASSERT_TRUE(eventually([] { return yp1::pendingRequests() == 0; }));
    EXPECT_FALSE(yp1::hasServerID());
    directory.setDefault(directoryDouble::answer(icyAnswer("icy-response: ack\r\n")));
    yp1::touch(&streamA, 1, 8000, 0, 0, 0, 0, "");
    // After the give-up the entry has no directory id, and a touch still goes out, with id=0.
    // Index 3 follows the three adds.
    EXPECT_EQ(target(3), "/tchsrv?alt=0&cm=0&ct&ht=0&id=0&li=0&p=8000");
}

TEST_F(yp1Test, keepsTheStreamIdOnlyForRelaysAndFilesAnswersUnderIt) {
    directory.script(directoryDouble::answer(icyAnswer("icy-response: nak\r\n")));
    directory.script(directoryDouble::answer(icyAnswer("icy-response: ack\r\nicy-id: 5\r\n")));
    directory.script(directoryDouble::answer(icyAnswer("icy-response: ack\r\nicy-id: 6\r\n")));
    start();
    // A relay with host and port sends r, with the colon escaped as %3A, and its stream number as
    // sid.
    addNight(&streamA, 2, "relay.test", 9000, "");
    EXPECT_EQ(target(0), "/addsrv?br=128&g=Jazz&m=32&p=8000&r=relay.test%3A9000&sid=2&t&v=1");
    // The second attempt of the same request still names stream 2.
    EXPECT_EQ(target(1), target(0));
    ASSERT_TRUE(log.waitFor("I [YP1] /addsrv ack for stream 2. The station should now be listed "
                            "in the Larkspan Radio Directory (YP). id=5 tchfreq=0"))
        << log.dump();
    EXPECT_TRUE(log.has("W [YP1]  /addsrv error for stream 2. nak  retrying"));

    // Relay port 0 means no relay: both r and sid are left out. The ack is still logged for stream
    // 3, because that number is kept on the client's side. tchfreq is 0 since the answer names
    // none.
    addNight(&streamB, 3, "relay.test", 0);
    EXPECT_EQ(target(2), "/addsrv?br=128&g=Jazz&m=32&p=8000&t=Night&v=1");
    ASSERT_TRUE(log.waitFor("I [YP1] /addsrv ack for stream 3. The station should now be listed "
                            "in the Larkspan Radio Directory (YP). id=6 tchfreq=0"))
        << log.dump();
    EXPECT_EQ(yp1::touch(&streamB, 3, 8000, 0, 0, 0, 0, "").id, 6);
    // The second answer did not overwrite the first: each id is found again under the address of
    // its own stream.
    EXPECT_EQ(yp1::touch(&streamA, 2, 8000, 0, 0, 0, 0, "").id, 5);
}

TEST_F(yp1Test, logsTheAnswerBodyWhenDebugging) {
    globalConfig.setOption("yp1debug", "1");
    directory.script(directoryDouble::answer(icyAnswer("icy-response: ack\r\nicy-id: 1\r\n")));
    start();
    addNight(&streamA, 0);
    // The body is logged as received, with its own line ends, between two line feeds.
    ASSERT_TRUE(log.waitFor("D gotResponse Response body=[\nicy-response: ack\r\nicy-id: 1\r\n\n]"))
        << log.dump();
}

// No client exists here, so the static calls must neither crash, queue nor log. The address is
// set, so it is not an empty option that keeps them quiet. 300 is the touch interval returned when
// nothing is known.
TEST(yp1WithoutInstance, answersDefaults) {
    capturedLog log;
    globalConfig.clearAll();
    globalConfig.setOption("ypaddr", "127.0.0.1");
    int stream = 0;
    yp1::add(&stream, 1, 128, 8000, 32, "t", "g", "", "", "", "", "", "", 0);
    yp1::remove(&stream, 1, 8000);
    yp1::tchsrvInfo info = yp1::touch(&stream, 1, 8000, 0, 0, 0, 0, "");
    EXPECT_EQ(info.tchfreq, 300);
    EXPECT_EQ(info.id, 0);
    EXPECT_TRUE(info.backup.empty());
    EXPECT_FALSE(yp1::hasServerID());
    EXPECT_EQ(yp1::pendingRequests(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
