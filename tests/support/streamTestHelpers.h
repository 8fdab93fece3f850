// Helpers of the stream engine tests: a fixture that resets the configuration, a test source
// that creates streams with v1 headers or a Quillon configuration, frame helpers, a sink that
// wakes reader threads, and a test reader that follows a listener's reading loop (start
// position, lap rule, wake-up entry), over the raw bytes or, as a Quillon listener reads them,
// framed as messages through the listener's own framer.
#pragma once

#include "config/config.h"
#include "service/stream/quilFramer.h"
#include "service/stream/quilMessage.h"
#include "service/stream/streamData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace streamtest {

using bytes = std::vector<unsigned char>;

inline urlUtils::urlBuilder testStreamURL() {
    return urlUtils::urlBuilder(uniString::utf8("127.0.0.1"), "8000", uniString::utf8("/"));
}

// The test source at 127.0.0.1 on that port.
inline streamData::sourceDescription_t
testSource(int port, uniString::utf8 const& relayURL = uniString::utf8()) {
    streamData::sourceDescription_t source;
    source.authHash = "hash";
    source.sourceAddress = "127.0.0.1";
    source.sourcePort = port;
    source.streamURL = testStreamURL();
    source.relayURL = relayURL;
    return source;
}

inline streamData* createV1(unsigned long id, streamData::headerMap_t const& headers,
                            uniString::utf8 const& relayURL = uniString::utf8()) {
    return streamData::createNewStream(id, headers, testSource(40000, relayURL));
}

inline streamData::headerMap_t mpegHeaders(char const* bitrate = "128") {
    return {{"content-type", "audio/mpeg"}, {"icy-br", bitrate}};
}

inline streamData::quilConfigData_t quilConfig(int maxPayload = 16377) {
    streamData::quilConfigData_t c;
    c.type = 2;
    c.mimeType = "audio/aacp";
    c.maxPayloadSize = maxPayload;
    c.avgBitrate = 64000;
    c.maxBitrate = 64000;
    c.icyName = "Test";
    c.icyGenre = "Genre";
    c.icyURL = "http://example.invalid/";
    c.icyPub = 0;
    return c;
}

inline streamData* createQuil(unsigned long id, streamData::quilConfigData_t const& c) {
    return streamData::createNewStream(id, c, testSource(40001));
}

inline bytes frame(int type, bytes const& payload) {
    bytes out;
    formMessage(payload.data(), payload.size(), type, out);
    return out;
}

// Bytes whose value follows from their absolute position, so a reader can check each one.
inline unsigned char byteAt(uint64_t position) {
    return static_cast<unsigned char>((position * 2654435761u) >> 13);
}

inline bytes patternFrom(uint64_t first, size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = byteAt(first + i);
    }
    return b;
}

struct frame_t {
    int type;
    bytes payload;
};

// Splits a run of back-to-back frames; fails the test on a malformed run.
inline std::vector<frame_t> splitFrames(bytes const& run) {
    std::vector<frame_t> frames;
    size_t at = 0;
    while (at < run.size()) {
        EXPECT_GE(run.size() - at, 7u);
        EXPECT_EQ(run[at], 0x5A);
        if (run.size() - at < 7 || run[at] != 0x5A) {
            break;
        }
        size_t const n = quilFramePayloadLength(run.data() + at);
        frames.push_back({quilFrameType(run.data() + at),
                          bytes(run.begin() + at + 6, run.begin() + at + 6 + n)});
        at += n + 7;
    }
    EXPECT_EQ(at, run.size());
    return frames;
}

// Resets the configuration after each test and checks that the registry is empty again. Rings
// take the sizes the buffer options give, however small, so that wraps and laps come soon.
class streamFixture : public ::testing::Test {
protected:
    void SetUp() override {
        globalConfig.clearAll();
        streamData::allowSmallRingsForTesting(true);
        ASSERT_EQ(streamData::totalStreams(), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(streamData::totalStreams(), 0u) << "a test left a reference behind";
        globalConfig.clearAll();
    }
    static void set(char const* key, std::string const& value) {
        globalConfig.setOption(uniString::utf8(key), value);
    }
};

// Stands in for a network thread: wakes the reader threads sleeping on it.
class threadSink : public wakeUpSink {
public:
    void wakeUpEntries(wakeUpEntry* const*, size_t) override {
        std::lock_guard<std::mutex> guard(lock);
        woken.notify_all();
    }
    // Whether the entry is woken within the time.
    bool waitPending(const wakeUpEntry& e, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        return woken.wait_for(guard, limit, [&e] { return e.pending(); });
    }

private:
    std::mutex lock;
    std::condition_variable woken;
};

// What a reader takes from the ring: its raw bytes (v1), or its Quillon 2.0 or 2.1 messages.
enum class ringKind { kx1, kx2, kx21 };

inline streamChannelBase& channelOf(streamData* s, ringKind) {
    return s->kx1Channel();
}

// A listener's reading loop over the ring, without a socket: what it would send lands in
// received(). The stream must be live when the reader is made.
class testReader {
public:
    // Holds its own reference on the stream, as a listener does.
    testReader(streamData* stream, ringKind ring)
        : m_stream(streamData::accessStream(stream->ID())), m_channel(channelOf(stream, ring)) {
        EXPECT_EQ(m_stream, stream);
        if (ring != ringKind::kx1) {
            m_form = ring == ringKind::kx2 ? streamQuilForm::form20 : streamQuilForm::form21;
            m_framer = std::make_unique<quilFramer>(m_form);
            m_plan = std::make_unique<quilFramer::plan_t>();
        }
        setStart(startPosition());
    }
    ~testReader() {
        m_channel.unscheduleWakeUp(m_entry);
        streamData::streamClientLost(m_stream);
    }
    testReader(testReader const&) = delete;
    testReader& operator=(testReader const&) = delete;

    // One turn: take the wake-up mark, take what the ring holds beyond the position; with
    // nothing there, join the ring's wake-up list. Returns the bytes taken.
    size_t turn() {
        m_entry.takePending();
        if (m_framer) {
            return quilTurn();
        }
        streamData::ringBuffer_t const snapshot = m_channel.ring();
        ringReadSpan const span = ringReadable(snapshot, m_position);
        if (span.lapped) {
            restart();
            return 0;
        }
        if (span.length == 0) {
            m_channel.scheduleWakeUp(m_entry, m_position);
            return 0;
        }
        size_t const at = m_received.size();
        m_received.resize(at + span.length);
        ringCopyOut(m_received.data() + at, span.data, span.length);
        if (!ringStillHolds(m_channel.ring(), m_position)) {
            m_received.resize(at); // the writer caught up while we copied
            restart();
            return 0;
        }
        m_position += span.length;
        return span.length;
    }

    // Turns until a turn takes nothing (a restart counts as progress, a bounded number of
    // times).
    size_t drain() {
        size_t total = 0;
        for (int turns = 0; turns < 100000; ++turns) {
            m_restartedLastTurn = false;
            size_t const n = turn();
            if (n == 0 && !m_restartedLastTurn) {
                break;
            }
            total += n;
        }
        return total;
    }

    // Whether a write, the source's loss or the stream's death woke the reader since its turn.
    bool woken() const { return m_entry.pending(); }

    uint32_t position() const { return m_position; }
    // Moves the reader as a listener back from a file: Quillon in-band messages at p still count.
    void setPosition(uint32_t p) {
        m_position = p;
        if (m_framer) {
            m_framer = std::make_unique<quilFramer>(m_form);
            m_framer->returnTo(p, m_stream->quilForm());
            m_position = m_framer->position();
        }
    }
    int laps() const { return m_laps; }
    bytes const& received() const { return m_received; }
    void forget() { m_received.clear(); }

    uint32_t startPosition() const { return m_channel.startPosition(); }

private:
    void restart() {
        ++m_laps;
        m_restartedLastTurn = true;
        setStart(startPosition());
    }
    void setStart(uint32_t p) {
        m_position = p;
        if (m_framer) {
            m_framer->startAt(p, m_stream->quilForm());
            m_position = m_framer->position();
        }
    }

    // The Quillon listener's turn: the messages the framer plans, copied as the send would take
    // them, kept unless the writer passed them meanwhile.
    size_t quilTurn() {
        quilFramer::plan_t& plan = *m_plan;
        for (;;) {
            streamData::ringBuffer_t const snapshot = m_channel.ring();
            m_framer->plan(snapshot, m_stream->quilForm(), 32768, plan);
            if (plan.lapped) {
                plan.clear();
                restart();
                return 0;
            }
            if (plan.bytes != 0) {
                break;
            }
            m_framer->commit(plan, 0);
            m_position = m_framer->position();
            bool const nothingMore = plan.caughtUp || plan.messageCount == 0;
            uint32_t const seen = plan.seen;
            plan.clear();
            if (nothingMore) {
                m_channel.scheduleWakeUp(m_entry, seen);
                return 0;
            }
        }
        size_t const at = m_received.size();
        m_received.resize(at + plan.bytes);
        quilFramer::copyRange(plan, 0, plan.bytes, m_received.data() + at);
        if (!ringStillHolds(m_channel.ring(), m_position)) {
            m_received.resize(at);
            plan.clear();
            restart();
            return 0;
        }
        m_framer->commit(plan, plan.bytes);
        m_position = m_framer->position();
        size_t const n = plan.bytes;
        plan.clear();
        return n;
    }

    streamData* m_stream;
    streamChannelBase& m_channel;
    uint32_t m_position = 0;
    int m_laps = 0;
    bool m_restartedLastTurn = false;
    bytes m_received;
    wakeUpEntry m_entry{nullptr};
    uint8_t m_form = 0;
    std::unique_ptr<quilFramer> m_framer; // the Quillon kinds'
    std::unique_ptr<quilFramer::plan_t> m_plan;
};

// Everything a reader of that kind gets from ring position 0 on (the ring must not have
// wrapped): the raw bytes, or the Quillon messages with the in-band ones among them.
inline bytes readFromZero(streamData* s, ringKind kind) {
    testReader reader(s, kind);
    reader.setPosition(0);
    reader.drain();
    return reader.received();
}

} // namespace streamtest
