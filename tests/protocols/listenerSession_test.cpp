// What every listener does the same through its shell, tested over each listener kind (v1,
// Quillon 2.1 and Quillon 2.0) on loopback sockets, stepped on the test thread: the refusals and
// their log lines, the redirect to a backup server, which reserved-IP lists admit a listener to
// a full stream, the closing and W3C lines, the send limit of the replies and of the silence
// that follows, the kick, the listening time and the stream's death. The kick and the listening
// time are tested over the RTMP listener too (a player that has played through handshake,
// connect, createStream and play). What a kind sends of its own (its 200 head, its audio and
// metadata) is tested in its own file.
#include "protocols/quillon/protocol_larkspan2Client.h"
#include "protocols/rtmp/protocol_RTMPClient.h"
#include "protocols/v1/icyProtocolText.h"
#include "protocols/v1/protocol_larkspan1Client.h"

#include "config/config.h"
#include "service/cannedResponses.h"
#include "service/lists/ripList.h"
#include "service/noDirectoryHooks.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"
#include "support/fakeClock.h"
#include "support/listenerTestFixture.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/quil2Encoder.h"
#include "support/streamPeers.h"
#include "support/waitingHangUps.h"

#include "rtmp/rtmpTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// A v1 stream fed by the test: public, 128 kbit/s.
streamData* v1Stream(unsigned long id) {
    return streamData::createNewStream(
        id, "",
        streamData::headerMap_t{{"content-type", "audio/mpeg"},
                                {"icy-name", "Test Radio"},
                                {"icy-br", "128"},
                                {"icy-pub", "1"}},
        "127.0.0.1", 40000, urlUtils::urlBuilder(uniString::utf8(), "8000", uniString::utf8("/")),
        uniString::utf8(), 0, true);
}

// A Quillon stream fed by the test: public, 128 kbit/s, messages of up to 1000 bytes.
streamData* quillonStream(unsigned long id) {
    streamData::quilConfigData_t c;
    c.type = 2;
    c.mimeType = "audio/mpeg";
    c.maxPayloadSize = 1000;
    c.avgBitrate = 128000;
    c.maxBitrate = 128000;
    c.icyName = "Quil Radio";
    c.icyPub = 1;
    return streamData::createNewStream(
        id, "", c, "127.0.0.1", 40000,
        urlUtils::urlBuilder(uniString::utf8(), "8000", uniString::utf8("/")), uniString::utf8(), 0,
        true);
}

// The listener kinds: the class, what its protocol says where the kinds differ, and how a test
// feeds its stream.
struct v1Kind {
    typedef protocol_larkspan1Client listener_t;
    static constexpr const char* word = " Larkspan 1";
    static constexpr const char* closingGap = " ";
    static constexpr const char* notAvailable = MSG_ICY_401;
    static constexpr const char* full = MSG_ICY_503;
    static constexpr const char* admitted = "ICY 200 OK\r\n";
    static streamData* feed(unsigned long id) { return v1Stream(id); }
    // Audio as a source writes it; the bytes a listener attached afterwards sends of it.
    static uint64_t write(streamData* s) {
        const std::vector<unsigned char> audio(2500, 0x55);
        s->writeKx1Data(audio.data(), audio.size());
        return audio.size();
    }
    // The bytes as one source write; the audio a player received after the reply head.
    static void writeAudio(streamData* s, const std::string& audio) {
        s->writeKx1Data(reinterpret_cast<const unsigned char*>(audio.data()), audio.size());
    }
    static std::string audioOf(const std::string& received) { return received; }
};

struct quillonKind {
    typedef protocol_larkspan2Client listener_t;
    static constexpr const char* closingGap = "  ";
    static constexpr const char* notAvailable = "HTTP/1.1 404 Not Found\r\n\r\n";
    static constexpr const char* full = "HTTP/1.1 503 Server limit reached\r\n\r\n";
    static constexpr const char* admitted = "HTTP/1.1 200 OK\r\n";
    static streamData* feed(unsigned long id) { return quillonStream(id); }
    static uint64_t write(streamData* s) {
        const std::string frame = kxtest::quilFrame(0x7000, std::string(1000, 'A'));
        for (int i = 0; i < 3; ++i) {
            s->writeQuilData(std::vector<unsigned char>(frame.begin(), frame.end()));
        }
        return 3 * frame.size();
    }
    // The bytes in audio messages of 1000 bytes; the audio messages' payloads a player received.
    static void writeAudio(streamData* s, const std::string& audio) {
        for (size_t at = 0; at < audio.size(); at += 1000) {
            const std::string frame = kxtest::quilFrame(0x7000, audio.substr(at, 1000));
            s->writeQuilData(std::vector<unsigned char>(frame.begin(), frame.end()));
        }
    }
    static std::string audioOf(std::string received) {
        std::string audio;
        for (const kxtest::quilMessage_t& m : kxtest::takeQuilFrames(received)) {
            audio += m.type == 0x7000 ? m.payload : "?";
        }
        return audio + (received.empty() ? "" : "<cut>");
    }
};

struct quillon21Kind : quillonKind {
    static constexpr bool quil20 = false;
    static constexpr const char* word = " Larkspan 2";
};

struct quillon20Kind : quillonKind {
    static constexpr bool quil20 = true;
    static constexpr const char* word = " Quillon";
};

// A directory that lists every stream and names a backup server for it.
class listingDirectory : public noDirectoryHooks {
public:
    explicit listingDirectory(std::string backup) : backupServer(std::move(backup)) {
        install(this);
    }
    ~listingDirectory() override { install(nullptr); }

    bool yp2Listed(unsigned int, stationInfo& station) override {
        station.backupserver = uniString::utf8(backupServer);
        return true;
    }

private:
    std::string backupServer;
};

template <typename Kind>
class listenerSessionTest : public kxtest::listenerTestFixture<typename Kind::listener_t> {
protected:
    typedef typename Kind::listener_t listener_t;

    streamData* feed(unsigned long id) {
        streamData* s = Kind::feed(id);
        EXPECT_NE(s, nullptr);
        this->sources.push_back(s);
        return s;
    }

    listener_t& attach(const std::string& path, HTTPRequestInfo::fieldMap_t headers = {},
                       HTTPRequestInfo::fieldMap_t query = {}) {
        HTTPRequestInfo request;
        request.method = "GET";
        request.path = path;
        request.headers = headers;
        request.queryParams = query;
        if constexpr (std::is_same_v<listener_t, protocol_larkspan1Client>) {
            return this->attachRequest(request);
        } else {
            return this->attachRequest(request, Kind::quil20);
        }
    }

    // A new player connection in place of the last one (whose listener the test let go).
    void reconnect() {
        kxtest::connectedPair next;
        std::swap(this->pair.client, next.client);
        std::swap(this->pair.server, next.server);
        this->received.clear();
    }

    // The log prefix and the kind's word, which its attach and closing lines begin with.
    std::string kindPrefix(unsigned long id) const { return this->prefix(id) + Kind::word; }

    // A player that reads nothing, on a local stream pair whose buffers hold what they hold
    // (on loopback TCP the kernel may yet make room): the reply waits behind bytes already in
    // the socket for as long as the test likes.
    void stallTheSocket() {
        int local[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, local), 0);
        kxtest::closeIfOpen(this->pair.server);
        kxtest::closeIfOpen(this->pair.client);
        this->pair.server = local[0];
        this->pair.client = local[1];
        kxtest::makeNonBlocking(this->pair.server);
        const std::string filler(65536, 'x');
        while (::send(this->pair.server, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
        }
    }
};

typedef ::testing::Types<v1Kind, quillon21Kind, quillon20Kind> listenerKinds;

// Audio of one byte value a run, as "O4000 B3000 N2000": what a player got, in brief.
std::string runsOf(const std::string& audio) {
    std::string out;
    for (size_t at = 0; at < audio.size();) {
        const size_t end = std::min(audio.find_first_not_of(audio[at], at), audio.size());
        out += (out.empty() ? "" : " ") + std::string(1, audio[at]) + std::to_string(end - at);
        at = end;
    }
    return out;
}

class kindNames {
public:
    template <typename Kind> static std::string GetName(int) {
        if constexpr (std::is_same_v<Kind, v1Kind>) {
            return "v1";
        } else {
            return Kind::quil20 ? "quillon20" : "quillon21";
        }
    }
};

TYPED_TEST_SUITE(listenerSessionTest, listenerKinds, kindNames);

TYPED_TEST(listenerSessionTest, refusesAStreamThatDoesNotExistAndWritesNoW3CLine) {
    kxtest::fakeClock clock(time(nullptr)); // the closing line counts whole seconds
    kxtest::logCapture log;
    this->attach("/stream/3/", {{"user-agent", "Player/1"}});
    const kxtest::stepOutcome_t outcome = this->pump();
    ASSERT_TRUE(outcome.done) << outcome.error;
    EXPECT_EQ(this->received, TypeParam::notAvailable);
    EXPECT_TRUE(log.waitForLine(
        'E', this->kindPrefix(3) + " client connection rejected. Stream not available. Player/1"));
    this->listener.reset();
    EXPECT_TRUE(log.waitForLine('I', this->kindPrefix(3) + " client connection closed (0 seconds)" +
                                         TypeParam::closingGap + "[Bytes: 0] Agent: `Player/1'"));
    EXPECT_TRUE(kxtest::peerClosed(this->pair.client));
    EXPECT_TRUE(this->w3cLines().empty()) << "no stream, no W3C line";
}

TYPED_TEST(listenerSessionTest, refusesAStreamWithoutSourceAndLogsItsW3CLine) {
    streamData* s = this->feed(1);
    streamData* held = streamData::accessStream(1);
    streamData::streamSourceLost(s);
    this->sources.clear();
    this->attach("/", {{"user-agent", "Player/1"}});
    ASSERT_TRUE(this->pump().done);
    EXPECT_EQ(this->received, TypeParam::notAvailable);
    this->listener.reset();
    streamData::streamClientLost(held);
    const auto lines = this->w3cLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" /stream?title=Unknown 200 Player%2F1 0 "), std::string::npos)
        << lines[0];
}

TYPED_TEST(listenerSessionTest, refusesAFullServer) {
    this->configure({"maxuser=0"});
    this->feed(1);
    kxtest::logCapture log;
    this->attach("/", {{"user-agent", "P"}});
    ASSERT_TRUE(this->pump().done);
    EXPECT_EQ(this->received, TypeParam::full);
    EXPECT_TRUE(log.waitForLine('E', this->kindPrefix(1) +
                                         " client connection rejected. Max users reached. P"));
    EXPECT_EQ(stats::totalClients(), 0u);
}

TYPED_TEST(listenerSessionTest, sendsAFullStreamsListenerToItsBackupServer) {
    this->configure({"maxuser=0"});
    globalConfig.setOption("yp2", "1"); // the directory's listing names the backup server
    listingDirectory directory("http://backup.example:8000/");
    this->feed(1);
    kxtest::logCapture log;
    this->attach("/", {{"user-agent", "P"}});
    ASSERT_TRUE(this->pump().done);
    EXPECT_EQ(this->received,
              icyProtocolText::redirectReply(uniString::utf8("http://backup.example:8000/"))
                  .hideAsString());
    EXPECT_TRUE(log.waitForLine('W', this->kindPrefix(1) +
                                         " client connection rejected. Max users reached. "
                                         "Redirecting to http://backup.example:8000/. P"));
}

// Which lists reserve an address for a full stream: the server-wide list 0, the list of the
// request's sid and the list of the stream its path names, by number or by a configured path,
// whichever way the path names it.
struct reservation_t {
    const char* name;
    int list; // the list that holds the player's address; -1: none
    const char* path;
    const char* sid; // the request's sid; empty: none
    bool admitted;
};

TYPED_TEST(listenerSessionTest, anAddressReservedInAListOfTheRequestIsAdmittedToAFullStream) {
    const reservation_t rows[] = {
        {"in list 0, the path naming the stream by number", 0, "/stream/2/", "", true},
        {"in list 0, the path naming the stream by its path", 0, "/two", "", true},
        {"in the stream's list, named by number", 2, "/stream/2/", "", true},
        {"in the stream's list, named by its path", 2, "/two", "", true},
        {"in the list of the request's sid", 5, "/stream/2/", "5", true},
        {"in another stream's list", 1, "/stream/2/", "", false},
        {"in no list", -1, "/stream/2/", "", false},
    };
    this->configure({"maxuser=0", "streamid_2=2", "streampath_2=/two"});
    this->feed(2);
    for (const reservation_t& row : rows) {
        SCOPED_TRACE(row.name);
        ripList::resetForTesting();
        if (row.list >= 0) {
            ripList::add("127.0.0.1", static_cast<unsigned long>(row.list));
        }
        HTTPRequestInfo::fieldMap_t query;
        if (*row.sid != '\0') {
            query[uniString::utf8("sid")] = uniString::utf8(row.sid);
        }
        this->attach(row.path, {}, query);
        this->pump(3);
        EXPECT_EQ(this->received.rfind(row.admitted ? TypeParam::admitted : TypeParam::full, 0), 0u)
            << this->received.substr(0, 40);
        EXPECT_EQ(stats::totalClients(), row.admitted ? 1u : 0u);
        this->listener.reset();
        this->reconnect();
    }
}

TYPED_TEST(listenerSessionTest, itsClosingAndW3CLinesCountTheBytesItSent) {
    kxtest::fakeClock clock(time(nullptr));
    streamData* s = this->feed(1);
    const uint64_t bytes = TypeParam::write(s);
    kxtest::logCapture log;
    this->attach("/", {{"user-agent", "Player/1"}});
    this->pump(10);
    EXPECT_TRUE(
        log.waitForLine('I', this->kindPrefix(1) + " client connection accepted. Player/1"));
    EXPECT_EQ(stats::totalClients(), 1u);
    clock.advance(2);
    this->listener.reset();
    EXPECT_EQ(stats::totalClients(), 0u);
    const std::string counted = "[Bytes: " + std::to_string(bytes) + "] Agent: `Player/1'";
    EXPECT_TRUE(log.waitForLine('I', this->kindPrefix(1) + " client connection closed (2 seconds)" +
                                         TypeParam::closingGap + counted));
    const auto lines = this->w3cLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string rate = std::to_string(bytes * 8 / 2);
    EXPECT_NE(lines[0].find(" /stream?title=Unknown 200 Player%2F1 " + std::to_string(bytes) +
                            " 2 " + rate),
              std::string::npos)
        << lines[0];
}

// A connect-and-leave loop from one address: its first five connections of a second keep their
// lines, the others are summarised while they are young; one that stays writes its closing and
// W3C lines as any listener does.
TYPED_TEST(listenerSessionTest, connectionsOfOneAddressBeyondFiveASecondAreSummarised) {
    kxtest::fakeClock clock(time(nullptr));
    TypeParam::write(this->feed(1));
    kxtest::logCapture log;
    std::vector<std::string> prefixes;
    for (int connection = 0; connection < 7; ++connection) {
        this->attach("/", {{"user-agent", "Loop/" + std::to_string(connection)}});
        this->pump(10);
        prefixes.push_back(this->kindPrefix(1));
        if (connection == 6) {
            clock.advance(listenerLogLimiter::quietSeconds);
        }
        this->listener.reset();
        this->reconnect();
    }
    processListenerLogLimiter().flush(clock.time());
    EXPECT_TRUE(log.waitForLine('I', "[LOG] Left out 3 lines of listeners from 127.0.0.1 in 1 "
                                     "second (7 connections)"));
    log.stop();
    // Its lines: accepted, closed after how many seconds, both, one or none.
    auto linesOf = [&](int connection, const std::string& what) {
        const std::string agent = "Loop/" + std::to_string(connection);
        size_t found = 0;
        for (const kxtest::logLine_t& line : log.lines()) {
            const bool accepted =
                line.text == prefixes[connection] + " client connection accepted. " + agent;
            const bool closed =
                line.text.rfind(prefixes[connection] + " client connection closed (" + what, 0) ==
                    0 &&
                line.text.find("Agent: `" + agent + "'") != std::string::npos;
            found += accepted || closed ? 1 : 0;
        }
        return found;
    };
    for (int connection = 0; connection < 5; ++connection) {
        EXPECT_EQ(linesOf(connection, "0 seconds)"), 2u) << connection;
    }
    EXPECT_EQ(linesOf(5, ""), 0u) << "a young connection beyond five a second";
    EXPECT_EQ(linesOf(6, std::to_string(listenerLogLimiter::quietSeconds) + " seconds)"), 1u)
        << "one that stayed: its closing line";
    const auto lines = this->w3cLines();
    ASSERT_EQ(lines.size(), 7u);
    for (int connection = 0; connection < 5; ++connection) {
        EXPECT_NE(lines[connection].find(" Loop%2F" + std::to_string(connection) + " "),
                  std::string::npos)
            << lines[connection];
    }
    EXPECT_NE(lines[5].find(" Loop%2F6 "), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6],
              "#Remark: Left out 1 line of listeners from 127.0.0.1 in 1 second (7 connections)");
}

TYPED_TEST(listenerSessionTest, isDroppedWhenNothingCouldBeSentForTheTimeLimit) {
    kxtest::fakeClock clock(time(nullptr));
    TypeParam::write(this->feed(1));
    this->attach("/");
    this->pump(5);
    clock.advance(30);
    const kxtest::stepOutcome_t outcome = this->pump(1);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, this->prefix(1) + " Timeout waiting to send data");
}

// The reply goes out through the send state; it is judged by the stream's silence limit, as the
// stream's bytes are, not by the server-wide one: neither a shorter server-wide limit (on real
// time, which that limit was once read on) nor a longer one counts.
TYPED_TEST(listenerSessionTest, aStalledReplyIsNotJudgedByTheServerWideSilenceLimit) {
    this->configure({"autodumpsourcetime=1", "streamautodumpsourcetime_1=30"});
    this->feed(1);
    this->stallTheSocket();
    this->attach("/");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < until) {
        const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*this->listener);
        ASSERT_FALSE(outcome.threw) << outcome.error;
        ASSERT_FALSE(outcome.done);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TYPED_TEST(listenerSessionTest, aReplyStalledForTheStreamsSilenceLimitDropsTheListener) {
    this->configure({"autodumpsourcetime=30", "streamautodumpsourcetime_1=2"});
    kxtest::fakeClock clock(time(nullptr));
    this->feed(1);
    this->stallTheSocket();
    this->attach("/");
    for (int i = 0; i < 3; ++i) { // the player reads nothing
        const kxtest::stepOutcome_t waiting = kxtest::stepOnce(*this->listener);
        ASSERT_FALSE(waiting.threw) << waiting.error;
        ASSERT_EQ(waiting.last.writeSet.size(), 1u) << "waits for room for its reply";
    }
    clock.advance(2);
    const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*this->listener);
    ASSERT_TRUE(outcome.threw);
    EXPECT_NE(outcome.error.find(" Timeout waiting to send data"), std::string::npos)
        << outcome.error;
}

// A limit of 1 is one second without progress, measured below the second: a stream written
// every 256 ms keeps its listener however the second boundaries fall between the writes (in
// whole seconds, each boundary between two sends tripped it); a caught-up listener's wait is
// what is left of the second, and it is dropped once the whole second passed without a send.
TYPED_TEST(listenerSessionTest, aOneSecondLimitIsOneSecondWithoutProgress) {
    this->configure({"autodumpsourcetime=1"});
    kxtest::fakeClock clock(time(nullptr));
    clock.advanceMilliseconds(900); // a second boundary lies 100 ms ahead
    streamData* s = this->feed(1);
    this->attach("/");
    this->pump(5);
    this->head();
    for (int write = 0; write < 12; ++write) {
        clock.advanceMilliseconds(256);
        TypeParam::writeAudio(s, std::string(1000, 'A'));
        const kxtest::stepOutcome_t outcome = this->pump(3);
        ASSERT_FALSE(outcome.threw) << "write " << write << ": " << outcome.error;
    }
    EXPECT_EQ(TypeParam::audioOf(this->received), std::string(12000, 'A'));

    clock.advanceMilliseconds(750);
    const kxtest::stepOutcome_t waiting = this->pump(1);
    ASSERT_FALSE(waiting.threw) << waiting.error;
    EXPECT_EQ(waiting.last.timeout.tv_sec, 0) << "the wait ends with the limit";
    EXPECT_EQ(waiting.last.timeout.tv_usec, 250000);
    clock.advanceMilliseconds(249);
    ASSERT_FALSE(this->pump(1).threw) << "999 ms without a send";
    clock.advanceMilliseconds(1);
    const kxtest::stepOutcome_t dropped = this->pump(1);
    ASSERT_TRUE(dropped.threw);
    EXPECT_EQ(dropped.error, this->prefix(1) + " Timeout waiting to send data");
}

// The same limit on a reply the player does not read: dropped after exactly one second, its
// wait for room no longer than what is left of it.
TYPED_TEST(listenerSessionTest, aReplyStalledForOneSecondDropsTheListener) {
    this->configure({"autodumpsourcetime=1"});
    kxtest::fakeClock clock(time(nullptr));
    clock.advanceMilliseconds(900);
    this->feed(1);
    this->stallTheSocket();
    this->attach("/");
    ASSERT_FALSE(kxtest::stepOnce(*this->listener).threw);
    clock.advanceMilliseconds(600);
    const kxtest::stepOutcome_t waiting = kxtest::stepOnce(*this->listener);
    ASSERT_FALSE(waiting.threw) << waiting.error;
    ASSERT_EQ(waiting.last.writeSet.size(), 1u) << "waits for room for its reply";
    EXPECT_EQ(waiting.last.timeout.tv_sec, 0);
    EXPECT_EQ(waiting.last.timeout.tv_usec, 400000);
    clock.advanceMilliseconds(399);
    ASSERT_FALSE(kxtest::stepOnce(*this->listener).threw);
    clock.advanceMilliseconds(1);
    const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*this->listener);
    ASSERT_TRUE(outcome.threw);
    EXPECT_NE(outcome.error.find(" Timeout waiting to send data"), std::string::npos)
        << outcome.error;
}

// A player that leaves (here with a reset, as a player closing with unread bytes does) ends
// its listener without an error: one information line with the send's error text, just before
// the closing line; with logclients off, neither.
TYPED_TEST(listenerSessionTest, aPlayerThatHangsUpEndsItWithAnInformationLine) {
    streamData* s = this->feed(1);
    for (const bool logClients : {true, false}) {
        SCOPED_TRACE(logClients ? "logclients=1" : "logclients=0");
        this->configure({logClients ? "logclients=1" : "logclients=0"});
        TypeParam::write(s);
        kxtest::logCapture log;
        this->attach("/", {{"user-agent", "Player/1"}});
        this->pump(5);
        const std::string prefix = this->prefix(1);
        const linger reset{1, 0};
        ASSERT_EQ(setsockopt(this->pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        kxtest::closeIfOpen(this->pair.client);
        kxtest::stepOutcome_t outcome;
        for (int write = 0; write < 20 && !outcome.done && !outcome.threw; ++write) {
            TypeParam::write(s);
            outcome = this->pump(3);
        }
        ASSERT_FALSE(outcome.threw) << outcome.error;
        ASSERT_TRUE(outcome.done);
        this->listener.reset();
        log.stop();
        const std::vector<std::string> ends =
            log.typedTextsHolding({" client connection closed", "Socket error"});
        if (!logClients) {
            EXPECT_TRUE(ends.empty()) << ends.front();
        } else {
            ASSERT_EQ(ends.size(), 2u);
            EXPECT_EQ(ends[0], "I " + prefix + " Socket error while waiting to send data. " +
                                   socketErrorString(ECONNRESET));
            EXPECT_EQ(ends[1].rfind("I " + this->kindPrefix(1) + " client connection closed (", 0),
                      0u)
                << ends[1];
        }
        this->reconnect();
    }
}

// A player that leaves while its listener waits (for the next gather, or for a source that went
// away) ends it at once, before any send could fail, with an information line beside its
// closing line; data the player sends does not end it.
TYPED_TEST(listenerSessionTest, aPlayerThatLeavesWhileItWaitsEndsItAtOnce) {
    this->configure({"logclients=1", "autodumpsourcetime=3600"});
    streamData* s = nullptr;
    for (const kxtest::waitingHangUp_t& row : kxtest::waitingHangUps()) {
        SCOPED_TRACE(row.name);
        s = s ? s : this->feed(1);
        TypeParam::write(s);
        kxtest::logCapture log;
        this->attach("/");
        ASSERT_FALSE(this->pump(5).threw);
        const std::string prefix = this->prefix(1);
        if (row.sourceAway) {
            streamData::streamSourceLost(s); // the listener's reference keeps the stream
            this->sources.clear();
            s = nullptr;
        }
        kxtest::stepOutcome_t waiting = this->pump(2);
        ASSERT_FALSE(waiting.threw || waiting.done) << waiting.error;
        ASSERT_FALSE(waiting.last.readSet.count(waiting.last.closeWatch) ||
                     waiting.last.writeSet.count(waiting.last.closeWatch))
            << "it waits for its ring, not for its socket";

        ASSERT_EQ(::send(this->pair.client, "x", 1, MSG_NOSIGNAL), 1);
        kxtest::waitOn(*this->listener, waiting.last, 50);
        waiting = kxtest::stepOnce(*this->listener);
        ASSERT_FALSE(waiting.threw || waiting.done) << "the player's data does not end it";

        if (row.reset) {
            const linger now{1, 0};
            ASSERT_EQ(setsockopt(this->pair.client, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
        }
        kxtest::closeIfOpen(this->pair.client);
        kxtest::waitOn(*this->listener, waiting.last, 2000);
        const kxtest::stepOutcome_t ended = kxtest::stepOnce(*this->listener);
        ASSERT_FALSE(ended.threw) << ended.error;
        ASSERT_TRUE(ended.done) << "noticed in its wait, without a stream write";
        this->listener.reset();
        EXPECT_EQ(stats::totalClients(), 0u);
        log.stop();
        const std::vector<std::string> ends =
            log.typedTextsHolding({" client connection closed", " while waiting "});
        ASSERT_EQ(ends.size(), 2u);
        EXPECT_EQ(ends[0], "I " + prefix + row.hangUp);
        EXPECT_EQ(ends[1].rfind("I " + this->kindPrefix(1) + " client connection closed (", 0), 0u)
            << ends[1];
        this->reconnect();
    }
}

TYPED_TEST(listenerSessionTest, withoutAListeningTimeItIsNeverOver) {
    kxtest::fakeClock clock(time(nullptr));
    TypeParam::write(this->feed(1));
    this->attach("/");
    this->pump(3);
    clock.advance(24 * 3600);
    const kxtest::stepOutcome_t outcome = this->pump(1);
    EXPECT_FALSE(outcome.done);
    EXPECT_NE(outcome.error.find(" Timeout waiting to send data"), std::string::npos)
        << "it lasts until its silence limit: " << outcome.error;
}

// A listener that played the backup file while the source was away goes on at the returning
// source's first write: nothing it heard before the loss comes again.
TYPED_TEST(listenerSessionTest, backFromTheBackupFileItGoesOnAtTheReturningSourcesFirstWrite) {
    tempFolder::write(this->folder / "backup.mp3", std::string(3000, 'B'));
    this->configure({"backupfile=" + this->folder / "backup.mp3"});
    streamData* s = this->feed(1);
    TypeParam::writeAudio(s, std::string(4000, 'O'));
    this->attach("/");
    this->pump(10);
    this->head();
    streamData::streamSourceLost(s); // the listener's reference keeps the stream
    this->sources.clear();
    this->pump(10);
    ASSERT_NE(this->received.find('B'), std::string::npos) << "the backup file plays";
    streamData* back = this->feed(1);
    ASSERT_EQ(back, s) << "the returning source takes the stream over";
    TypeParam::writeAudio(back, std::string(2000, 'N'));
    this->pump(10);
    const std::string audio = TypeParam::audioOf(this->received);
    EXPECT_TRUE(std::regex_match(audio, std::regex("O{4000}B+N{2000}"))) << runsOf(audio);
}

// The intro goes out first; a source that took the stream over meanwhile is played from its
// first write on, not from a start position in the audio of the source before it.
TYPED_TEST(listenerSessionTest, afterItsIntroItGoesOnAtTheFirstWriteOfASourceThatCameDuringIt) {
    tempFolder::write(this->folder / "intro.mp3", std::string(3000, 'I'));
    this->configure({"introfile=" + this->folder / "intro.mp3"});
    streamData* s = this->feed(1);
    TypeParam::writeAudio(s, std::string(4000, 'O'));
    this->attach("/");
    for (int i = 0; i < 2; ++i) { // the reply, then the intro begins
        ASSERT_FALSE(kxtest::stepOnce(*this->listener).threw);
    }
    streamData::streamSourceLost(s);
    this->sources.clear();
    streamData* next = this->feed(1);
    ASSERT_EQ(next, s);
    TypeParam::writeAudio(next, std::string(2000, 'N'));
    this->pump(10);
    this->head();
    const std::string audio = TypeParam::audioOf(this->received);
    EXPECT_TRUE(std::regex_match(audio, std::regex("I{3000}N{2000}"))) << runsOf(audio);
}

TYPED_TEST(listenerSessionTest, endsWhenItsStreamIsKilled) {
    this->feed(1);
    this->attach("/");
    this->pump(3);
    streamData::killStreamByID(1);
    EXPECT_TRUE(this->pump(1).done);
}

// The RTMP listener: admitted at its play, whatever path an HTTP request would name.
struct rtmpKind {
    typedef protocol_RTMPClient listener_t;
    static constexpr const char* word = " RTMP";
    static streamData* feed(unsigned long id) { return v1Stream(id); }
};

// The shell's steps every listener kind takes alike, the RTMP listener's included.
template <typename Kind> class listenerShellTest : public listenerSessionTest<Kind> {
protected:
    typedef typename Kind::listener_t listener_t;

    // The player connects and starts playing stream 1; the listener is admitted.
    listener_t& attach(const std::string& path) {
        if constexpr (!std::is_same_v<listener_t, protocol_RTMPClient>) {
            return listenerSessionTest<Kind>::attach(path);
        } else {
            kxtest::makeNonBlocking(this->pair.server);
            this->port = kxtest::boundPortOf(this->pair.client);
            this->listener = std::make_unique<protocol_RTMPClient>(this->pair.server, "localhost",
                                                                   "127.0.0.1", this->port, 0x03);
            this->pair.server = -1;
            EXPECT_TRUE(kxtest::sendAll(this->pair.client, rtmptest::c0c1().substr(1)));
            pumpUntil([this] { return this->received.size() >= 1 + 2 * rtmptest::blockSize; });
            const size_t before = stats::totalClients();
            EXPECT_TRUE(kxtest::sendAll(this->pair.client, std::string(rtmptest::blockSize, 'C') +
                                                               rtmptest::connectCommand() +
                                                               rtmptest::createStreamCommand() +
                                                               rtmptest::playCommand()));
            pumpUntil([&] { return stats::totalClients() > before; });
            return *this->listener;
        }
    }

private:
    template <typename Condition> void pumpUntil(Condition condition) {
        for (int i = 0; i < 200 && !condition(); ++i) {
            const kxtest::stepOutcome_t outcome = this->pump(1);
            ASSERT_FALSE(outcome.threw || outcome.done) << outcome.error;
        }
        ASSERT_TRUE(condition());
    }
};

typedef ::testing::Types<v1Kind, quillon21Kind, quillon20Kind, rtmpKind> shellKinds;

class shellKindNames {
public:
    template <typename Kind> static std::string GetName(int) {
        if constexpr (std::is_same_v<Kind, rtmpKind>) {
            return "rtmp";
        } else {
            return kindNames::GetName<Kind>(0);
        }
    }
};

TYPED_TEST_SUITE(listenerShellTest, shellKinds, shellKindNames);

TYPED_TEST(listenerShellTest, endsWhenKickedOrOverItsListeningTime) {
    this->configure({"listenertime=1"});
    kxtest::fakeClock clock(time(nullptr));
    this->feed(1);
    kxtest::logCapture log;
    this->attach("/");
    this->pump(3);
    EXPECT_EQ(stats::totalClients(), 1u);
    this->listener->kickNextRound();
    EXPECT_TRUE(this->listener->wakeUpPending()) << "the kick steps it soon, whatever it waits for";
    EXPECT_TRUE(this->pump(1).done);
    const std::string firstPrefix = this->prefix(1);
    EXPECT_TRUE(log.waitForLine('I', firstPrefix + " kicked"));
    this->listener.reset();
    EXPECT_EQ(stats::totalClients(), 0u);

    this->reconnect();
    this->attach("/");
    this->pump(3);
    clock.advance(61);
    this->listener->kickNextRound();
    EXPECT_TRUE(this->pump(1).done);
    const std::string secondPrefix = this->prefix(1);
    EXPECT_TRUE(log.waitForLine('I', secondPrefix + " listener time exceeded."));
    EXPECT_EQ(log.count('I', secondPrefix + " kicked"), 0u) << "the time limit alone is logged";
    EXPECT_EQ(log.count('I', firstPrefix + " kicked"), 1u);
}

} // namespace
