// The v1 listener over loopback sockets against streams fed by the test, stepped on the test
// thread: its 200 head byte for byte; the audio from the start position on; metadata blocks at
// every metaint bytes, intro and backup files included; the W3C lines of its titles; its
// wake-ups. What every listener does the same (refusals, admission, kicks, limits, the closing
// line) is tested over every kind in listenerSession_test.cpp.
#include "protocols/v1/protocol_larkspan1Client.h"

#include "config/config.h"
#include "protocols/listenerWakeUp.h"
#include "service/cannedResponses.h"
#include "service/lists/w3cLog.h"
#include "service/stream/streamData.h"
#include "support/fakeClock.h"
#include "support/fakeDeliveryClock.h"
#include "support/icyStreamParser.h"
#include "support/listenerTestFixture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Bytes whose value follows from their position in the stream.
unsigned char byteAt(uint64_t position) {
    return static_cast<unsigned char>((position * 2654435761u) >> 11);
}

std::string patternFrom(uint64_t first, size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<char>(byteAt(first + i));
    }
    return b;
}

// Equal byte strings, or where the first difference lies (no dump of the whole stream).
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    const size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; ++i) {
        if (got[i] != want[i]) {
            return ::testing::AssertionFailure() << "first difference at byte " << i << " of "
                                                 << got.size() << " (want " << want.size() << ")";
        }
    }
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure()
               << "got " << got.size() << " bytes, want " << want.size();
    }
    return ::testing::AssertionSuccess();
}

class v1ListenerTest : public kxtest::listenerTestFixture<protocol_larkspan1Client> {
protected:
    // A stream fed by the test; the fixture gives the source's reference back at the end.
    streamData* feed(unsigned long id, bool allowPublicRelay = true,
                     streamData::headerMap_t headers = {}) {
        headers.insert({"content-type", "audio/mpeg"});
        headers.insert({"icy-name", "Test Radio"});
        headers.insert({"icy-genre", "Tests"});
        headers.insert({"icy-url", "http://radio.example/"});
        headers.insert({"icy-br", "128"});
        headers.insert({"icy-pub", "1"});
        streamData* s = streamData::createNewStream(
            id, "", headers, "127.0.0.1", 40000,
            urlUtils::urlBuilder(uniString::utf8(), "8000", uniString::utf8("/")),
            uniString::utf8(), 0, allowPublicRelay);
        EXPECT_NE(s, nullptr);
        sources.push_back(s);
        return s;
    }

    void write(streamData* s, uint64_t first, size_t n) {
        const std::string bytes = patternFrom(first, n);
        s->writeKx1Data(reinterpret_cast<const unsigned char*>(bytes.data()), n);
    }

    protocol_larkspan1Client& attach(const std::string& path,
                                     HTTPRequestInfo::fieldMap_t headers = {}) {
        return attachListener(path, headers);
    }

    // Steps one slice at a time until the reply head (taken off) and n audio bytes arrived;
    // the last slice's outcome.
    kxtest::stepOutcome_t stepUntilAudio(size_t n) {
        kxtest::stepOutcome_t outcome;
        bool headTaken = false;
        for (int i = 0; i < 20 && !(headTaken && received.size() >= n); ++i) {
            outcome = kxtest::stepOnce(*listener);
            received += kxtest::readAvailable(pair.client, 2);
            if (!headTaken && received.find("\r\n\r\n") != std::string::npos) {
                head();
                headTaken = true;
            }
        }
        return outcome;
    }
};

const std::string okHead = std::string(MSG_ICY_200) +
                           "icy-name:Test Radio\r\nicy-genre:Tests\r\nicy-url:http://radio.example/"
                           "\r\ncontent-type:audio/mpeg\r\n";

struct reply_t {
    std::vector<std::string> config;
    bool allowPublicRelay;
    HTTPRequestInfo::fieldMap_t headers;
    std::string tail; // after the content-type line
};

// The row as a test name shows it.
void PrintTo(const reply_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << p.tail.substr(0, p.tail.find('\r'));
}

class v1ListenerReply : public v1ListenerTest, public ::testing::WithParamInterface<reply_t> {};

TEST_P(v1ListenerReply, isTheICYHeadByteForByte) {
    configure(GetParam().config);
    feed(1, GetParam().allowPublicRelay);
    attach("/", GetParam().headers);
    pump(3);
    EXPECT_EQ(head(), okHead + GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(
    table, v1ListenerReply,
    ::testing::Values(
        reply_t{{}, true, {}, "icy-pub:1\r\nicy-br:128\r\n\r\n"},
        reply_t{{},
                true,
                {{"icy-metadata", "1"}},
                "icy-pub:1\r\nicy-metaint:8192\r\nicy-br:128\r\n\r\n"},
        reply_t{{},
                true,
                {{"icy-metadata", "yes"}},
                "icy-pub:1\r\nicy-metaint:8192\r\nicy-br:128\r\n\r\n"},
        reply_t{{}, true, {{"icy-metadata", "0"}}, "icy-pub:1\r\nicy-br:128\r\n\r\n"},
        reply_t{{}, true, {{"icy-metadata", ""}}, "icy-pub:1\r\nicy-br:128\r\n\r\n"},
        reply_t{{"metainterval=100"},
                true,
                {{"icy-metadata", "1"}},
                "icy-pub:1\r\nicy-metaint:256\r\nicy-br:128\r\n\r\n"},
        reply_t{{}, false, {{"user-agent", "Larkspan relay"}}, "icy-pub:0\r\nicy-br:128\r\n\r\n"},
        reply_t{{}, false, {{"user-agent", "Player"}}, "icy-pub:1\r\nicy-br:128\r\n\r\n"}));

TEST_F(v1ListenerTest, streamsFromTheStartPositionWithABlockEveryMetaint) {
    configure({"metainterval=1000"});
    streamData* s = feed(1);
    s->addKx1MetadataAtCurrentPosition("Song A");
    write(s, 0, 2500);
    attach("/", {{"icy-metadata", "1"}});
    pump(10);
    EXPECT_EQ(head(), okHead + "icy-pub:1\r\nicy-metaint:1000\r\nicy-br:128\r\n\r\n");
    write(s, 2500, 1700);
    s->addKx1MetadataAtCurrentPosition("Song B");
    write(s, 4200, 900);
    pump(40);

    kxtest::icyStreamParser parsed(1000);
    parsed.feed(received);
    EXPECT_EQ(parsed.error, "");
    EXPECT_TRUE(sameBytes(parsed.audio, patternFrom(0, 5100)));
    const std::vector<std::string> blocks = {"StreamTitle='Song A';", "", "", "",
                                             "StreamTitle='Song B';"};
    EXPECT_EQ(parsed.blocks, blocks);
    EXPECT_EQ(parsed.audioBeforeBlock, (std::vector<size_t>{1000, 2000, 3000, 4000, 5000}));

    listener.reset();
    const auto lines = w3cLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("/stream?title=Song%20A 200 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("/stream?title=Song%20B 200 "), std::string::npos) << lines[1];
}

// A run that crosses a metadata boundary goes out in one step: the audio up to it, the block
// and the audio after it, so titles cost a listener no extra sends.
TEST_F(v1ListenerTest, aRunAcrossABoundaryGoesOutInOneStepWithItsBlock) {
    configure({"metainterval=1000"});
    streamData* s = feed(1);
    s->addKx1MetadataAtCurrentPosition("Song A");
    write(s, 0, 600);
    attach("/", {{"icy-metadata", "1"}});
    pump(10);
    head();
    ASSERT_EQ(received, patternFrom(0, 600));
    received.clear();
    write(s, 600, 1000);
    const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*listener);
    ASSERT_FALSE(outcome.threw) << outcome.error;
    received = kxtest::readAvailable(pair.client, 20);

    const std::string title = "StreamTitle='Song A';";
    std::string block(1, static_cast<char>(2));
    block += title + std::string(32 - title.size(), '\0');
    EXPECT_TRUE(sameBytes(received, patternFrom(600, 400) + block + patternFrom(1000, 600)));
}

// A block falls due where a source write ends: it goes out with that write's audio (or at once
// after it), never only with the next write, which would make every block a write late and a
// title change reach the player up to a second late. Writes gathered or sparse, of one interval
// (the run ends on the boundary) or of two (the run crosses one boundary and ends on the next).
struct dueBlock_t {
    const char* name;
    bool sparse; // writes 256 ms apart, which do not gather
    size_t write;
};

void PrintTo(const dueBlock_t& row, std::ostream* out) {
    *out << row.name;
}

class v1ListenerDueBlock : public v1ListenerTest,
                           public ::testing::WithParamInterface<dueBlock_t> {};

TEST_P(v1ListenerDueBlock, goesOutWithTheWriteItIsDueAt) {
    constexpr size_t interval = 4096;
    configure({"metainterval=" + std::to_string(interval)});
    kxtest::fakeDeliveryClock clock;
    streamData* s = feed(1);
    s->addKx1MetadataAtCurrentPosition("Song A");
    const size_t n = GetParam().write;
    write(s, 0, n);
    attach("/", {{"icy-metadata", "1"}});
    stepUntilAudio(n);
    for (uint64_t written = n; written <= 4 * n; written += n) {
        SCOPED_TRACE("after " + std::to_string(written) + " bytes");
        // Until the listener waits for the stream, not for its socket: what it sends now.
        for (int i = 0; i < 10; ++i) {
            const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*listener);
            ASSERT_FALSE(outcome.threw) << outcome.error;
            received += kxtest::readAvailable(pair.client, 2);
            if (outcome.last.writeSet.empty()) {
                break;
            }
        }
        kxtest::icyStreamParser parsed(interval);
        parsed.feed(received);
        EXPECT_EQ(parsed.error, "");
        EXPECT_TRUE(sameBytes(parsed.audio, patternFrom(0, written)));
        ASSERT_EQ(parsed.blocks.size(), written / interval) << "the block due is still held back";
        EXPECT_EQ(parsed.blocks[0], "StreamTitle='Song A';");
        clock.advance(std::chrono::milliseconds(GetParam().sparse ? 256 : 20));
        write(s, written, n);
    }
}

INSTANTIATE_TEST_SUITE_P(table, v1ListenerDueBlock,
                         ::testing::Values(dueBlock_t{"gatheredWritesOfOneInterval", false, 4096},
                                           dueBlock_t{"sparseWritesOfOneInterval", true, 4096},
                                           dueBlock_t{"gatheredWritesOfTwoIntervals", false, 8192},
                                           dueBlock_t{"sparseWritesOfTwoIntervals", true, 8192}),
                         [](const ::testing::TestParamInfo<dueBlock_t>& info) {
                             return std::string(info.param.name);
                         });

// A feeder whose titles come inside the audio (a relay) stores the title of a metadata point
// after the write that reaches it: a block due exactly there waits for that title (it goes out
// with the next write) instead of going out without it; other blocks are not held back.
TEST_F(v1ListenerTest, aBlockDueWhereTheFeedersTitleIsStillToComeWaitsForIt) {
    constexpr size_t interval = 4096;
    configure({"metainterval=" + std::to_string(interval)});
    streamData* s = feed(1);
    s->addKx1MetadataAtCurrentPosition("Song A");
    write(s, 0, interval);
    attach("/", {{"icy-metadata", "1"}});
    stepUntilAudio(interval);
    s->expectKx1TitleAt(static_cast<uint32_t>(2 * interval));
    write(s, interval, interval);
    pump(10);
    kxtest::icyStreamParser parsed(interval);
    parsed.feed(received);
    EXPECT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.blocks.size(), 1u) << "the block of the first point went at once";
    EXPECT_EQ(parsed.blocks[0], "StreamTitle='Song A';");

    s->addKx1MetadataAtCurrentPosition("Song B");
    s->kx1TitleCame();
    write(s, 2 * interval, 100);
    pump(10);
    kxtest::icyStreamParser after(interval);
    after.feed(received);
    EXPECT_EQ(after.error, "");
    ASSERT_EQ(after.blocks.size(), 2u);
    EXPECT_EQ(after.blocks[1], "StreamTitle='Song B';") << "the title of its point";
    EXPECT_TRUE(sameBytes(after.audio, patternFrom(0, 2 * interval + 100)));
}

// A player that reads slowly through small socket buffers makes sends stop anywhere, in the
// audio or inside a block; the stream it reads keeps its form, its audio and its titles.
TEST_F(v1ListenerTest, sendsCutAnywhereByASlowReaderKeepTheBlocksInPlace) {
    constexpr size_t interval = 4096;
    configure({"metainterval=" + std::to_string(interval)});
    streamData* s = feed(1);
    // A local stream pair with a small send buffer takes a send in pieces of about half the
    // buffer, so the cuts fall all over the stream's pattern.
    int local[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, local), 0);
    close(pair.server);
    close(pair.client);
    pair.server = local[0];
    pair.client = local[1];
    const int small = 3000;
    ASSERT_EQ(setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    // A new long title at every boundary: the blocks are most of the stream, and many cuts
    // fall inside one.
    std::vector<std::string> titles;
    for (int i = 0; i < 30; ++i) {
        titles.push_back("Song " + std::to_string(i) +
                         std::string(3000, static_cast<char>('a' + i % 26)));
    }
    constexpr size_t changeAt = 300; // never on a boundary
    write(s, 0, changeAt);
    s->addKx1MetadataAtCurrentPosition(titles[0]);
    attach("/", {{"icy-metadata", "1"}});
    uint64_t written = changeAt;
    for (size_t i = 1; i < titles.size(); ++i) {
        write(s, written, interval);
        written += interval;
        s->addKx1MetadataAtCurrentPosition(titles[i]);
    }
    write(s, written, interval);
    written += interval;

    kxtest::icyStreamParser parsed(interval);
    bool headTaken = false;
    for (int i = 0; i < 200000 && parsed.audio.size() < written; ++i) {
        const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*listener);
        ASSERT_FALSE(outcome.threw) << outcome.error;
        char buffer[977];
        const ssize_t n = recv(pair.client, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
        if (!headTaken) {
            std::string h;
            headTaken = kxtest::splitReplyHead(received, h);
        }
        if (headTaken) {
            parsed.feed(received);
            received.clear();
        }
    }
    EXPECT_EQ(parsed.error, "");
    EXPECT_TRUE(sameBytes(parsed.audio, patternFrom(0, written)));
    std::vector<std::string> want;
    for (size_t boundary = interval; boundary <= written; boundary += interval) {
        want.push_back("StreamTitle='" + titles[(boundary - changeAt) / interval] + "';");
    }
    EXPECT_EQ(parsed.blocks, want);
}

TEST_F(v1ListenerTest, withoutMetadataSendsAudioOnly) {
    streamData* s = feed(1);
    s->addKx1MetadataAtCurrentPosition("Song A");
    write(s, 0, 20000);
    attach("/");
    pump(10);
    head();
    EXPECT_TRUE(sameBytes(received, patternFrom(0, 20000)));
    listener.reset();
    const auto lines = w3cLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("/stream?title=Unknown 200  20000 "), std::string::npos) << lines[0];
}

TEST_F(v1ListenerTest, playsTheIntroThenTheStreamWithBlocksAcrossBoth) {
    tempFolder::write(folder / "intro.mp3", std::string(700, 'I'));
    configure({"metainterval=500", "introfile=" + folder / "intro.mp3"});
    streamData* s = feed(1);
    write(s, 0, 1200);
    attach("/", {{"icy-metadata", "1"}});
    pump(20);
    head();
    kxtest::icyStreamParser parsed(500);
    parsed.feed(received);
    EXPECT_EQ(parsed.error, "");
    ASSERT_GE(parsed.audio.size(), 700u + 1200u);
    EXPECT_EQ(parsed.audio.substr(0, 700), std::string(700, 'I'));
    EXPECT_TRUE(sameBytes(parsed.audio.substr(700), patternFrom(0, parsed.audio.size() - 700)));
    ASSERT_GE(parsed.blocks.size(), 3u);
    EXPECT_EQ(parsed.blocks[0], "StreamTitle='';");
    EXPECT_EQ(parsed.audioBeforeBlock[1], 1000u) << "the interval runs on across the switch";
}

// A caught-up listener looks at the source flag once a second; the clock makes that second
// pass without waiting.
TEST_F(v1ListenerTest, loopsTheBackupFileWhileTheSourceIsAway) {
    kxtest::fakeClock clock(time(nullptr));
    tempFolder::write(folder / "backup.mp3", std::string(300, 'B'));
    configure({"metainterval=256", "backupfile=" + folder / "backup.mp3"});
    streamData* s = feed(1);
    write(s, 0, 400);
    attach("/", {{"icy-metadata", "1"}});
    pump(10);
    head();
    streamData::streamSourceLost(s); // the listener's reference keeps the stream
    sources.clear();
    clock.advance(1);
    pump(20);
    kxtest::icyStreamParser parsed(256);
    parsed.feed(received);
    EXPECT_EQ(parsed.error, "");
    ASSERT_GE(parsed.audio.size(), 400u + 600u);
    EXPECT_TRUE(sameBytes(parsed.audio.substr(0, 400), patternFrom(0, 400)));
    EXPECT_EQ(parsed.audio.substr(400, 600), std::string(600, 'B'));
    ASSERT_GE(parsed.blocks.size(), 2u);
    EXPECT_EQ(parsed.blocks[1], "StreamTitle='';");
}

TEST_F(v1ListenerTest, jumpsAheadWhenItFellAWholeBufferBehind) {
    configure({"fixedbuffersize=65536"});
    streamData* s = feed(1);
    write(s, 0, 1000);
    attach("/");
    pump(5);
    head();
    received.clear();
    for (uint64_t at = 1000; at < 201000; at += 1000) {
        write(s, at, 1000);
    }
    const auto outcome = pump(10);
    ASSERT_FALSE(outcome.threw) << outcome.error;
    ASSERT_FALSE(received.empty());
    const uint64_t restart = 201000 - (received.size());
    EXPECT_EQ(restart % 1000, 0u) << "restarts where a write began";
    EXPECT_LT(201000 - restart, 65536u);
    EXPECT_TRUE(sameBytes(received, patternFrom(restart, received.size())));
}

// A listener that was not stepped while the writer went far beyond the start burst (not a lap)
// holds its bytes: the ring keeps its pages, and it sends them all, exactly. Once it has gone,
// the ring keeps no more than a new listener needs.
TEST_F(v1ListenerTest, aListenerBehindKeepsItsBytesUntilItGoes) {
    configure({"fixedbuffersize=262144"});
    streamData* s = feed(1);
    write(s, 0, 1000);
    attach("/");
    pump(5);
    head();
    received.clear();
    for (uint64_t at = 1000; at < 181000; at += 1000) {
        write(s, at, 1000);
    }
    streamChannelBase& ring = s->kx1Channel();
    EXPECT_EQ(ring.keepLine(), 1000u) << "where the listener waits";
    for (int i = 0; i < 20 && received.size() < 180000; ++i) {
        pump(10);
    }
    EXPECT_TRUE(sameBytes(received, patternFrom(1000, 180000)));
    listener.reset();
    for (uint64_t at = 181000; at < 231000; at += 1000) {
        write(s, at, 1000);
    }
    // The line moves every 16 KiB written: it follows the start burst, at most that far behind.
    EXPECT_LE(ring.startPosition() - ring.keepLine(), 16384u);
}

// Whether a network thread would step the listener again at once: it was woken since its last
// step began, or a socket of the result is ready now.
bool readyAtOnce(const runnable& listener, const runnable::timeSliceResult& result) {
    if (listener.wakeUpPending()) {
        return true;
    }
    std::vector<pollfd> fds;
    for (int fd : result.readSet) {
        fds.push_back({fd, POLLIN, 0});
    }
    for (int fd : result.writeSet) {
        fds.push_back({fd, POLLOUT, 0});
    }
    return poll(fds.data(), fds.size(), 0) > 0;
}

// Whether the listener is stepped again at once, or, having just sent everything, after it let
// the stream's writes gather: no longer sleep than that while data waits for it.
bool steppedSoon(const runnable& listener, const runnable::timeSliceResult& result) {
    const long gather = std::chrono::microseconds(listenerWakeUp::gatherPeriod).count();
    const bool gathering = result.timeout.tv_sec == 0 && result.timeout.tv_usec > 0 &&
                           result.timeout.tv_usec <= gather;
    return gathering || readyAtOnce(listener, result);
}

// Whether the bytes hold a run of the backup file's 'B's (no run of the stream's pattern is
// that long).
bool holdsBackup(const std::string& bytes) {
    return bytes.find(std::string(50, 'B')) != std::string::npos;
}

// A clock that lands one event inside a listener's slice, at its n-th reading: a source on
// another thread may write, or go, at any moment of the slice.
struct eventInsideSlice {
    static eventInsideSlice*& armed() {
        static eventInsideSlice* current = nullptr;
        return current;
    }
    static time_t read() {
        eventInsideSlice* e = armed();
        if (e && --e->readingsLeft == 0) {
            armed() = nullptr; // the event itself may read the clock
            e->event();
            e->landed = true;
        }
        return time(nullptr);
    }

    std::function<void()> event;
    int readingsLeft = 0;
    bool landed = false;
};

// Wherever in a caught-up listener's slice a write lands, the slice either sends it or ends
// on a wait that is ready at once: no listener sleeps while data waits for it.
TEST_F(v1ListenerTest, aWriteDuringTheSliceIsNeverSleptThrough) {
    streamData* s = feed(1);
    write(s, 0, 100);
    attach("/");
    pump(5);
    head();
    setServiceClockForTesting(&eventInsideSlice::read);
    uint64_t written = 100;
    constexpr size_t length = 50;
    for (int reading = 1; reading <= 6; ++reading) {
        SCOPED_TRACE("write at clock reading " + std::to_string(reading));
        pump(3); // caught up, the signal in the stream's wait set
        received.clear();
        eventInsideSlice w;
        w.event = [&] { write(s, written, length); };
        w.readingsLeft = reading;
        eventInsideSlice::armed() = &w;
        const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*listener);
        eventInsideSlice::armed() = nullptr;
        ASSERT_FALSE(outcome.threw) << outcome.error;
        if (!w.landed) {
            break; // the slice reads the clock fewer times than this
        }
        written += length;
        received += kxtest::readAvailable(pair.client, 20);
        if (received.size() < length) {
            EXPECT_TRUE(steppedSoon(*listener, outcome.last)) << "sleeps with data waiting";
        }
        pump(3);
    }
    setServiceClockForTesting(nullptr);
    EXPECT_GT(written, 100u);
}

// A send that took everything the ring held is followed by the gather: a wait of at most
// gatherPeriod on no socket, in the list of no ring. The step after it finds nothing new and joins
// the ring's list, and the next write wakes it.
TEST_F(v1ListenerTest, aSendThatTookEverythingIsFollowedByTheGatherThenTheWakeUpList) {
    streamData* s = feed(1);
    write(s, 0, 400);
    attach("/");
    const kxtest::stepOutcome_t sent = stepUntilAudio(400);
    ASSERT_EQ(received, patternFrom(0, 400));
    EXPECT_TRUE(sent.last.readSet.empty());
    EXPECT_TRUE(sent.last.writeSet.empty());
    EXPECT_EQ(sent.last.timeout.tv_sec, 0);
    EXPECT_GT(sent.last.timeout.tv_usec, 0);
    EXPECT_LE(sent.last.timeout.tv_usec,
              std::chrono::microseconds(listenerWakeUp::gatherPeriod).count())
        << "until the next moment every listener gathers to";
    write(s, 400, 10);
    EXPECT_FALSE(listener->wakeUpPending()) << "gathering, it is in no wake-up list";

    kxtest::stepOnce(*listener); // what gathered goes out
    received += kxtest::readAvailable(pair.client, 20);
    EXPECT_EQ(received.substr(400), patternFrom(400, 10));
    const kxtest::stepOutcome_t joined = kxtest::stepOnce(*listener); // nothing new: joins
    EXPECT_FALSE(joined.threw) << joined.error;
    EXPECT_TRUE(joined.last.readSet.empty()) << "no descriptor of its own";
    EXPECT_GE(joined.last.timeout.tv_sec, 1) << "sleeps until its send limit at most";
    EXPECT_FALSE(listener->wakeUpPending());
    write(s, 410, 10);
    EXPECT_TRUE(listener->wakeUpPending()) << "the write woke it";
}

// Writes that come less often than the gather period do not gather: after the send that took
// everything the listener joins the ring's list at once, and the next write wakes it.
TEST_F(v1ListenerTest, sparseWritesGoOutAsTheyComeWithoutAGather) {
    kxtest::stepOutcome_t sent;
    streamData* s = nullptr;
    {
        kxtest::fakeDeliveryClock clock;
        s = feed(1);
        write(s, 0, 200);
        clock.advance(std::chrono::milliseconds(256));
        write(s, 200, 200);
        attach("/");
        sent = stepUntilAudio(400);
    }
    ASSERT_EQ(received, patternFrom(0, 400));
    EXPECT_GE(sent.last.timeout.tv_sec, 1) << "the caught-up wait, not the gather";
    EXPECT_FALSE(listener->wakeUpPending());
    write(s, 400, 10);
    EXPECT_TRUE(listener->wakeUpPending()) << "the write wakes it at once";
}

TEST_F(v1ListenerTest, aSourceLossWakesACaughtUpListenerThatPlaysTheBackupAtOnce) {
    tempFolder::write(folder / "backup.mp3", std::string(3000, 'B'));
    configure({"backupfile=" + folder / "backup.mp3"});
    streamData* s = feed(1);
    write(s, 0, 400);
    attach("/");
    const kxtest::stepOutcome_t caughtUp = pump(10);
    head();
    ASSERT_FALSE(readyAtOnce(*listener, caughtUp.last)) << "caught up, it sleeps";
    streamData::streamSourceLost(s);
    sources.clear();
    EXPECT_TRUE(readyAtOnce(*listener, caughtUp.last)) << "the loss of the source wakes it";
    pump(5);
    ASSERT_GE(received.size(), 400u + 3000u);
    EXPECT_EQ(received.substr(400, 3000), std::string(3000, 'B'))
        << "the backup file follows the stream's bytes";
}

TEST_F(v1ListenerTest, aKilledStreamWakesItsCaughtUpListener) {
    streamData* s = feed(1);
    write(s, 0, 400);
    attach("/");
    const kxtest::stepOutcome_t caughtUp = pump(10);
    ASSERT_FALSE(readyAtOnce(*listener, caughtUp.last));
    streamData::killStreamByID(1);
    EXPECT_TRUE(readyAtOnce(*listener, caughtUp.last));
    EXPECT_TRUE(pump(1).done);
}

// Wherever in a caught-up listener's slice the source goes, the slice either turns to the
// backup file or ends on a wait that is ready at once.
TEST_F(v1ListenerTest, aSourceLossDuringTheSliceIsNeverSleptThrough) {
    tempFolder::write(folder / "backup.mp3", std::string(2000, 'B'));
    configure({"backupfile=" + folder / "backup.mp3"});
    streamData* s = feed(1);
    write(s, 0, 100);
    attach("/");
    pump(5);
    head();
    sources.clear(); // each round's source leaves within it
    setServiceClockForTesting(&eventInsideSlice::read);
    uint64_t written = 100;
    for (int reading = 1; reading <= 8; ++reading) {
        SCOPED_TRACE("loss at clock reading " + std::to_string(reading));
        if (reading > 1) {
            s = streamData::createNewStream(
                1, "", {{"content-type", "audio/mpeg"}, {"icy-br", "128"}}, "127.0.0.1", 40000,
                urlUtils::urlBuilder(uniString::utf8(), "8000", uniString::utf8("/")),
                uniString::utf8(), 0, true);
            ASSERT_NE(s, nullptr) << "the stream is taken over";
        }
        write(s, written, 50);
        written += 50;
        pump(5); // back from the backup file, caught up with the stream
        received.clear();
        eventInsideSlice l;
        l.event = [s] { streamData::streamSourceLost(s); };
        l.readingsLeft = reading;
        eventInsideSlice::armed() = &l;
        const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*listener);
        eventInsideSlice::armed() = nullptr;
        ASSERT_FALSE(outcome.threw) << outcome.error;
        if (!l.landed) {
            streamData::streamSourceLost(s);
            break; // the slice reads the clock fewer times than this
        }
        received += kxtest::readAvailable(pair.client, 20);
        if (!holdsBackup(received)) {
            EXPECT_TRUE(steppedSoon(*listener, outcome.last)) << "sleeps while the source is gone";
        }
        pump(3);
        EXPECT_TRUE(holdsBackup(received));
    }
    setServiceClockForTesting(nullptr);
}

TEST_F(v1ListenerTest, sendsTheBackupFileAtTheStreamsRate) {
    tempFolder::write(folder / "backup.mp3", std::string(200000, 'B'));
    configure({"backupfile=" + folder / "backup.mp3"});
    streamData* s = feed(1); // icy-br 128: 16000 bytes a second
    write(s, 0, 400);
    attach("/");
    pump(10);
    head();
    received.clear();
    const auto start = std::chrono::steady_clock::now();
    streamData::streamSourceLost(s);
    sources.clear();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400)) {
        const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*listener);
        ASSERT_FALSE(outcome.threw) << outcome.error;
        received += kxtest::readAvailable(pair.client, 0);
        kxtest::waitOn(outcome.last, 20);
    }
    received += kxtest::readAvailable(pair.client, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The head start, then the rate: never more than the rate allows.
    const double allowed = 16000.0 * (seconds + 0.25);
    EXPECT_LE(static_cast<double>(received.size()), allowed);
    EXPECT_GE(received.size(), 4000u) << "the head start goes out at once";
}

} // namespace
