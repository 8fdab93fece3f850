// A stream's directory hooks end to end: a real directory client on a real network thread
// against the loopback directory double. The stream registers at source arrival, reports
// after writes (never within ypminreportinterval, at once on a title change, otherwise at the
// report interval) with the listener figures, and withdraws when it is killed.
#include "config/config.h"
#include "directory/directoryClientHooks.h"
#include "directory/yp1.h"
#include "directory/yp2.h"
#include "service/process/serverIdentity.h"
#include "service/runner/threadedRunner.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"
#include "tests/support/directoryDouble.h"
#include "tests/support/fakeClock.h"
#include "tests/support/logCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using kxtest::directoryDouble;
using kxtest::requestBody;

// Two tests take one public stream through add, report, title change and removal, one for each
// directory protocol, and a third checks that a private stream sends nothing. The fixture points
// the configuration at the loopback double, installs the hooks and starts the runner; a test then
// starts its client before it creates the stream. The fake clock is moved by hand to make reports
// due, while waits for the network thread run in real time. The protocol tests let the client's
// queue drain before they move the clock on, so that the number of requests is settled at each
// check.
struct fakeListener : clientProtocol {};

// Polls a condition that the network thread makes true. The limit is measured on steady_clock, so
// advancing the fake clock neither shortens nor lengthens it. The condition is tried before the
// time is looked at, so it runs at least once even with a limit of zero.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class directoryHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        globalConfig.clearAll();
        globalConfig.setOption("ypaddr", "127.0.0.1");
        globalConfig.setOption("ypport", std::to_string(directory.port()));
        // Wide send limits: the tests move the clock on by minutes, which an exchange under way
        // must not take for silence.
        globalConfig.setOption("autodumpsourcetime", "100000");
        globalConfig.setOption("fixedbuffersize", "16384");
        userAgent = "kx_rado2 test";
        stats::resetForTesting();
        yp2::resetResendTimeoutForTesting();
        directoryHooks::install(&directoryClients);
        runner = new threadedRunner;
        runner->start();
    }
    void TearDown() override {
        // A test that has already given its stream to streamSourceLost sets the pointer to null,
        // which keeps the stream from being ended twice here. This covers the tests that stop
        // early on a failed ASSERT or leave the stream running.
        if (stream != nullptr) {
            streamData::killStreamByID(1);
            streamData::streamSourceLost(stream);
        }
        // The runner is stopped and joined before the hooks are removed and before the fixture's
        // members go, because the client on its thread talks to the directory double, which is one
        // of those members.
        runner->stop(true);
        runner->join();
        delete runner;
        directoryHooks::install(nullptr);
        stats::resetForTesting();
        globalConfig.clearAll();
    }
    template <typename C> void startClient() {
        C* client = new C;
        client->setRetrySleepSecondsForTesting(0);
        ASSERT_TRUE(runner->addRunnable(client));
    }
    // A public stream 1 whose title is in force from its first byte on.
    void createStream(unsigned long maxUsers) {
        stream = streamData::createNewStream(
            1, "hash1",
            streamData::headerMap_t{{"content-type", "audio/mpeg"},
                                    {"icy-pub", "1"},
                                    {"icy-br", "128"},
                                    {"icy-name", "Night"}},
            "127.0.0.1", 40000,
            urlUtils::urlBuilder(uniString::utf8("127.0.0.1"), "8000", uniString::utf8("/")),
            uniString::utf8(), maxUsers, true);
        ASSERT_NE(stream, nullptr);
        // The title is added before any audio, so it sits at the stream's first position and the
        // first write already finds it in force.
        stream->addKx1MetadataAtCurrentPosition("Song A");
    }
    void write(size_t bytes = 512) {
        const std::vector<unsigned char> audio(bytes, 0x55);
        stream->writeKx1Data(audio.data(), audio.size());
    }
    // The title a new listener would start with.
    std::string currentMetadata() const {
        return stream->getKx1Metadata(stream->getKx1StartPosition()).metadata.hideAsString();
    }
    // Writes until the metadata in force at the start position is the given one.
    void writeUntilInForce(const std::string& metadata) {
        // A new title is placed at the write position, which can lie ahead of the start position,
        // so audio must be written until the start position reaches it. The loop ends after at
        // most 200 writes of 1024 bytes, 204800 in all, over twelve times the 16384 set as
        // fixedbuffersize.
        for (int i = 0; i < 200 && currentMetadata() != metadata; ++i) {
            write(1024);
        }
        ASSERT_EQ(currentMetadata(), metadata);
    }
    // The n-th request the directory got (0-based), waiting for it.
    std::string request(size_t n) {
        // EXPECT is used because an ASSERT cannot stand in a function that returns a value. After
        // a timeout the caller gets an empty string, so its own checks on the text fail as well.
        EXPECT_TRUE(directory.waitForRequests(n + 1, std::chrono::seconds(5)));
        const auto sent = directory.requests();
        return sent.size() > n ? sent[n] : std::string();
    }
    // Nothing was queued by the writes so far and the directory saw only count requests.
    void expectRequestsSoFar(size_t count, size_t pending(), const char* where) {
        // The queue is read before the directory's list. A request leaves the queue only after its
        // answer was read, so one that slips out between the two checks is already in the list and
        // still shows up in the count.
        EXPECT_EQ(pending(), 0u) << where;
        EXPECT_EQ(directory.requests().size(), count) << where;
    }

    std::string dump() const {
        std::string text;
        for (const auto& line : log.lines()) {
            text += std::string(1, line.type) + " " + line.text + "\n";
        }
        return text;
    }

    // Starts at the real time and then moves only when a test advances it, so the listening times
    // and intervals below are exact sums of the advances.
    kxtest::fakeClock clock{time(nullptr)};
    kxtest::logCapture log;
    directoryDouble directory;
    threadedRunner* runner = nullptr;
    directoryClientHooks directoryClients;
    streamData* stream = nullptr;
};

std::string yp2Answer(const std::string& inner) {
    return kxtest::httpAnswer(200, "OK",
                              "<?xml version=\"1.0\"?><yp><resp>" + inner + "</resp></yp>");
}

TEST_F(directoryHooksTest, protocol2AddsReportsAndRemoves) {
    directory.script(directoryDouble::answer(yp2Answer(
        "<id>srv-9</id><updatefreq>240</updatefreq><station><name>Night</name><genre>Jazz</genre>"
        "<url>http://n.test</url></station>")));
    directory.setDefault(
        directoryDouble::answer(yp2Answer("<status><statuscode>200</statuscode></status>")));
    startClient<yp2>();
    fakeListener listener;

    // The listener limit of 10 must come out as maxclients in the add request.
    createStream(10);
    const std::string add = requestBody(request(0));
    EXPECT_TRUE(contains(add, "<cmd op=\"add\" seq=\"1\">")) << add;
    EXPECT_TRUE(contains(add, "<maxclients>10</maxclients>")) << add;
    ASSERT_TRUE(eventually([] {
        bool connected = false;
        bool listed = false;
        streamData::streamInfo info;
        streamData::getStreamInfo(1, connected, listed, info);
        return listed;
    })) << dump();
    // The answer is read before the request leaves the client's queue.
    ASSERT_TRUE(eventually([] { return yp2::pendingRequests() == 0; }));
    ASSERT_TRUE(stats::addClient(1, &listener, "10.0.0.1", 5000, "player", false));

    write();
    // Ten seconds after the add is still too early and the eleventh makes the check due: the
    // interval has to be exceeded, not just reached.
    clock.advance(10);
    write();
    expectRequestsSoFar(1, &yp2::pendingRequests, "within ypminreportinterval");

    // The add cleared the last reported title, so the first due check reports at once.
    clock.advance(1);
    write();
    const std::string first = requestBody(request(1));
    EXPECT_TRUE(contains(first, "<cmd op=\"update\" seq=\"1\">")) << first;
    EXPECT_TRUE(contains(first, "<id>srv-9</id>")) << first;
    // The listener joined when the clock stood at the add, so its average time is 10 + 1 = 11
    // seconds. It counts once under connects, and the next report must show 0 there.
    EXPECT_TRUE(contains(first, "<listeners>1</listeners>\n<avglistentime>11</avglistentime>\n"
                                "<newsessions>0</newsessions>\n<connects>1</connects>"))
        << first;
    ASSERT_TRUE(eventually([] { return yp2::pendingRequests() == 0; }));

    // Eleven seconds get past the minimum interval again, but the title is unchanged and the 240
    // seconds from the add's updatefreq are not over, so nothing may go out.
    clock.advance(11);
    write();
    expectRequestsSoFar(2, &yp2::pendingRequests, "same title within the report interval");

    // A title change is reported at the first check that sees it.
    stream->addKx1MetadataAtCurrentPosition("Song B");
    // The clock stays still during these writes. The eleven seconds since the last report already
    // allow a new one, so the title change alone sets it off.
    writeUntilInForce("StreamTitle='Song B';");
    const std::string second = requestBody(request(2));
    EXPECT_TRUE(contains(second, "<connects>0</connects>")) << "sessions were marked reported";
    ASSERT_TRUE(eventually([] { return yp2::pendingRequests() == 0; }));

    // The later answers carry no updatefreq, so the 240 from the add still holds. At exactly 240
    // seconds nothing is sent; at 241 the unchanged title is reported again.
    clock.advance(240);
    write();
    expectRequestsSoFar(3, &yp2::pendingRequests, "exactly the report interval");
    clock.advance(1);
    write();
    EXPECT_TRUE(contains(requestBody(request(3)), "<cmd op=\"update\" seq=\"1\">"));
    ASSERT_TRUE(eventually([] { return yp2::pendingRequests() == 0; }));

    stats::removeClient(1, &listener);
    streamData::killStreamByID(1);
    const std::string removed = requestBody(request(4));
    EXPECT_TRUE(contains(removed, "<cmd op=\"remove\" seq=\"1\">")) << removed;
    streamData::streamSourceLost(stream);
    stream = nullptr;
    ASSERT_TRUE(eventually([] { return yp2::pendingRequests() == 0; }));
    EXPECT_EQ(directory.requests().size(), 5u) << "the destroyed stream sends no second remove";
}

std::string target(const std::string& raw) {
    // For "GET /remsrv?id=512&p=8000 HTTP/1.1", 34 characters long, this takes 34 - 4 - 9 = 21
    // characters from offset 4. The line must have at least those 4 characters, since substr
    // throws when the start lies past the end.
    const std::string line = kxtest::requestLine(raw);
    return line.substr(4, line.size() - 4 - 9); // between "GET " and " HTTP/1.1"
}

TEST_F(directoryHooksTest, protocol1AddsTouchesAndRemovesOnce) {
    globalConfig.setOption("yp2", "0");
    directory.script(directoryDouble::answer(
        kxtest::httpAnswer(200, "OK", "icy-response: ack\r\nicy-id: 512\r\nicy-tchfrq: 5\r\n")));
    // Every answer after the first lowers icy-tchfrq from 5 to 1. The value is in minutes, so the
    // log line awaited below shows tchfreq=60.
    directory.setDefault(directoryDouble::answer(kxtest::httpAnswer(
        200, "OK", "icy-response: ack\r\nicy-tchfrq: 1\r\nicy-backup: b.example:8000\r\n")));
    startClient<yp1>();
    fakeListener listener;

    createStream(0);
    EXPECT_EQ(target(request(0)), "/addsrv?br=128&content=audio%2Fmpeg&m=32&p=8000&t=Night&v=1");
    // The touch and remove requests carry id=512, which the client learns from the answer to the
    // add, so the test may not go on before that answer is in.
    ASSERT_TRUE(eventually([] { return yp1::hasServerID(); }));
    // The answer is read before the request leaves the client's queue.
    ASSERT_TRUE(eventually([] { return yp1::pendingRequests() == 0; }));
    ASSERT_TRUE(stats::addClient(1, &listener, "10.0.0.1", 5000, "player", false));

    clock.advance(10);
    write();
    expectRequestsSoFar(1, &yp1::pendingRequests, "within ypminreportinterval");
    clock.advance(1);
    write();
    EXPECT_EQ(target(request(1)), "/tchsrv?alt=11&cm=0&ct=Song%20A&ht=1&id=512&li=1&p=8000");
    ASSERT_TRUE(
        log.waitForLine('I', "[YP1] /tchsrv ack for stream 1. tchfreq=60 backup=b.example:8000"));
    ASSERT_TRUE(eventually([] { return yp1::pendingRequests() == 0; }));

    clock.advance(11);
    write();
    expectRequestsSoFar(2, &yp1::pendingRequests, "same title within the touch frequency");

    stream->addKx1MetadataAtCurrentPosition("Song B");
    writeUntilInForce("StreamTitle='Song B';");
    // The listener has now been there for 10 + 1 + 11 = 22 seconds, hence alt=22. The session was
    // already reported by the first touch, so ht falls from 1 to 0.
    EXPECT_EQ(target(request(2)), "/tchsrv?alt=22&cm=0&ct=Song%20B&ht=0&id=512&li=1&p=8000");
    // No wait is needed here: the backup address came with the first touch's answer, whose log
    // line was awaited above.
    EXPECT_EQ(stream->streamBackupServer(), uniString::utf8("b.example:8000"));
    ASSERT_TRUE(eventually([] { return yp1::pendingRequests() == 0; }));

    stats::removeClient(1, &listener);
    streamData::killStreamByID(1);
    EXPECT_EQ(target(request(3)), "/remsrv?id=512&p=8000");
    streamData::streamSourceLost(stream);
    stream = nullptr;
    ASSERT_TRUE(eventually([] { return yp1::pendingRequests() == 0; }));
    EXPECT_EQ(directory.requests().size(), 4u);
}

TEST_F(directoryHooksTest, privateStreamNeverReachesTheDirectory) {
    startClient<yp2>();
    stream = streamData::createNewStream(
        1, "hash1", streamData::headerMap_t{{"content-type", "audio/mpeg"}, {"icy-pub", "0"}},
        "127.0.0.1", 40000,
        urlUtils::urlBuilder(uniString::utf8("127.0.0.1"), "8000", uniString::utf8("/")),
        uniString::utf8(), 0, true);
    ASSERT_NE(stream, nullptr);
    // 400 seconds exceed both the minimum interval and the 240 seconds used above, so a public
    // stream would have had a report due at this write. The kill that follows must not queue a
    // remove either.
    clock.advance(400);
    write();
    streamData::killStreamByID(1);
    EXPECT_EQ(yp2::pendingRequests(), 0u);
    EXPECT_TRUE(directory.requests().empty());
}

} // namespace
