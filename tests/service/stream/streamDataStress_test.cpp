// One writer and many reader threads over a small ring, across the 2^32 wrap: every byte a
// reader takes is checked against what was written (no torn bytes, nothing lost between laps),
// Quillon readers check their frames, and no reader may sleep while data waits for it.
// Meant to run under ThreadSanitizer as well.
#include "support/streamTestHelpers.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace streamtest;

constexpr uint32_t seedPosition = 0xFFFFFFFFu - 300000; // the rings wrap early in the run
constexpr auto runTime = std::chrono::milliseconds(2000);
// The writer pauses shortly every few writes, so readers catch up and sleep, and now and then
// for much longer than a reader's sleep time-out. A reader that times out while data waits for
// it, and is still not woken after a grace time (a write wakes the list just after moving the
// write position), has missed its wake-up; during a long pause no later write can hide that.
constexpr auto sleepTimeout = std::chrono::milliseconds(15);
constexpr auto wakeGrace = std::chrono::milliseconds(25);
constexpr auto longPause = std::chrono::milliseconds(100);
constexpr auto longPauseEvery = std::chrono::milliseconds(150);
constexpr int passThruType = 0x5000;
constexpr int audioType = 0x7000;

struct shared_t {
    streamData* stream = nullptr;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> finalKx1{0};
};

struct readerResult {
    uint64_t bytes = 0;
    uint64_t frames = 0;
    int laps = 0;
    int tornOrLost = 0;
    int sleptWithDataWaiting = 0;
    bool finished = false;
};

// Checks the frames of a Quillon reader: each pass-through frame names the kx1 position of the
// audio frame after it, whose payload must be the pattern from there; consecutive pass-through
// frames must follow on without a gap.
class frameChecker {
public:
    void restart() {
        m_buffer.clear();
        m_expectNext = false;
        m_haveOffset = false;
    }
    void feed(unsigned char const* data, size_t n, readerResult& result) {
        m_buffer.insert(m_buffer.end(), data, data + n);
        size_t at = 0;
        while (m_buffer.size() - at >= 7) {
            unsigned char const* f = m_buffer.data() + at;
            if (f[0] != 0x5A) {
                ++result.tornOrLost;
                m_buffer.clear();
                return;
            }
            size_t const length = quilFramePayloadLength(f);
            if (m_buffer.size() - at < length + 7) {
                break;
            }
            check(quilFrameType(f), f + 6, length, result);
            ++result.frames;
            at += length + 7;
        }
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + at);
    }

private:
    void check(int type, unsigned char const* payload, size_t length, readerResult& result) {
        if (type == passThruType) {
            uint64_t offset = 0;
            std::memcpy(&offset, payload, sizeof offset);
            if (m_expectNext && offset != m_next) {
                ++result.tornOrLost;
            }
            m_offset = offset;
            m_haveOffset = true;
        } else if (type == audioType) {
            if (m_haveOffset) {
                for (size_t i = 0; i < length; ++i) {
                    if (payload[i] != byteAt(m_offset + i)) {
                        ++result.tornOrLost;
                        break;
                    }
                }
                m_next = m_offset + length;
                m_expectNext = true;
                m_haveOffset = false;
            }
        } else if (type != 0x3901 && type != 0x3902) {
            ++result.tornOrLost;
        }
    }

    bytes m_buffer;
    bool m_haveOffset = false;
    bool m_expectNext = false;
    uint64_t m_offset = 0;
    uint64_t m_next = 0;
};

// A reader thread; caught up, it joins its ring's wake-up list and sleeps on its own sink.
void runReader(shared_t& shared, ringKind kind, bool slow, wakeUpEntry& entry,
               readerResult& result) {
    streamChannelBase& channel = channelOf(shared.stream, kind);
    threadSink sink;
    entry.setSink(&sink);
    frameChecker frames;
    bytes chunk;
    // A Quillon reader frames the ring as its listener does.
    bool const quil = kind != ringKind::kx1;
    quilFramer framer(kind == ringKind::kx2 ? streamQuilForm::form20 : streamQuilForm::form21);
    auto plan = std::make_unique<quilFramer::plan_t>();
    streamQuilForm const& form = shared.stream->quilForm();
    uint32_t position = channel.startPosition();
    framer.startAt(position, form);
    std::mt19937 random(static_cast<unsigned>(reinterpret_cast<uintptr_t>(&result)));

    auto restart = [&] {
        ++result.laps;
        position = channel.startPosition();
        framer.startAt(position, form);
        position = framer.position();
        frames.restart();
    };
    while (true) {
        entry.takePending();
        streamData::ringBuffer_t const snapshot = channel.ring();
        uint32_t seen = position;
        if (quil) {
            framer.plan(snapshot, form, 32768, *plan);
            if (plan->lapped) {
                plan->clear();
                restart();
                continue;
            }
            if (plan->bytes != 0) {
                chunk.resize(plan->bytes);
                quilFramer::copyRange(*plan, 0, plan->bytes, chunk.data());
                if (!ringStillHolds(channel.ring(), position)) {
                    plan->clear();
                    restart();
                    continue;
                }
                framer.commit(*plan, plan->bytes);
                plan->clear();
                position = framer.position();
                frames.feed(chunk.data(), chunk.size(), result);
                result.bytes += chunk.size();
                if (slow && random() % 4 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                continue;
            }
            framer.commit(*plan, 0);
            position = framer.position();
            bool const more = !plan->caughtUp && plan->messageCount != 0;
            seen = plan->seen;
            plan->clear();
            if (more) {
                continue;
            }
        }
        ringReadSpan const span = quil ? ringReadSpan() : ringReadable(snapshot, position);
        if (span.lapped) {
            restart();
            continue;
        }
        if (span.length != 0) {
            chunk.resize(span.length);
            ringCopyOut(chunk.data(), span.data, span.length);
            if (!ringStillHolds(channel.ring(), position)) {
                restart();
                continue;
            }
            uint64_t const absolute =
                uint64_t{seedPosition} + static_cast<uint32_t>(position - seedPosition);
            for (size_t i = 0; i < chunk.size(); ++i) {
                if (chunk[i] != byteAt(absolute + i)) {
                    ++result.tornOrLost;
                    break;
                }
            }
            position += span.length;
            result.bytes += span.length;
            if (slow && random() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            continue;
        }
        if (shared.done && position == shared.finalKx1) {
            result.finished = true;
            break;
        }
        if (!channel.scheduleWakeUp(entry, seen)) {
            continue; // written meanwhile
        }
        if (!sink.waitPending(entry, sleepTimeout)) {
            bool const dataWaiting = channel.writePosition() != seen;
            if (dataWaiting && !sink.waitPending(entry, wakeGrace)) {
                ++result.sleptWithDataWaiting;
            }
            if (shared.done && channel.writePosition() == seen && position == seen) {
                result.finished = true;
                break;
            }
        }
    }
    channel.unscheduleWakeUp(entry);
    entry.setSink(nullptr); // the sink ends with this thread
}

void runWriter(shared_t& shared) {
    streamData* s = shared.stream;
    std::mt19937 random(12345);
    uint64_t kx1Offset = seedPosition;
    auto const until = std::chrono::steady_clock::now() + runTime;
    auto nextLongPause = std::chrono::steady_clock::now() + longPauseEvery;
    for (unsigned long i = 0; std::chrono::steady_clock::now() < until; ++i) {
        unsigned char offsetBytes[8];
        std::memcpy(offsetBytes, &kx1Offset, sizeof offsetBytes);
        s->writeQuilPassThruData(frame(passThruType, bytes(offsetBytes, offsetBytes + 8)));
        size_t const length = 1 + random() % 2000;
        s->writeQuilData(frame(audioType, patternFrom(kx1Offset, length)));
        kx1Offset += length;
        if (i % 256 == 0) {
            s->addKx1MetadataAtCurrentPosition("Title " + std::to_string(i));
        }
        if (i % 64 == 63) {
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // let readers sleep
        }
        if (std::chrono::steady_clock::now() >= nextLongPause) {
            std::this_thread::sleep_for(longPause);
            nextLongPause = std::chrono::steady_clock::now() + longPauseEvery;
        }
    }
    shared.finalKx1 = s->getKx1RingBuffer().pos;
    shared.done = true;
}

class streamStress : public streamFixture {};

TEST_F(streamStress, oneWriterManyReadersOverASmallRing) {
    set("fixedbuffersize", "16384");
    shared_t shared;
    shared.stream = createQuil(81, quilConfig());
    ASSERT_NE(shared.stream, nullptr);
    shared.stream->seedRingPositionsForTesting(seedPosition);

    struct spec_t {
        ringKind kind;
        bool slow;
    };
    std::vector<spec_t> const specs = {
        {ringKind::kx1, false},  {ringKind::kx1, false}, {ringKind::kx1, false},
        {ringKind::kx1, false},  {ringKind::kx1, true},  {ringKind::kx1, true},
        {ringKind::kx2, false},  {ringKind::kx2, true},  {ringKind::kx21, false},
        {ringKind::kx21, false}, {ringKind::kx21, true}};
    std::vector<readerResult> results(specs.size());
    std::vector<std::unique_ptr<wakeUpEntry>> entries;
    std::vector<std::thread> readers;
    for (size_t i = 0; i < specs.size(); ++i) {
        entries.push_back(std::make_unique<wakeUpEntry>(nullptr));
        readers.emplace_back(runReader, std::ref(shared), specs[i].kind, specs[i].slow,
                             std::ref(*entries[i]), std::ref(results[i]));
    }
    std::thread writer(runWriter, std::ref(shared));
    writer.join();
    // readers asleep at the final position learn of the end from the stream's death
    streamData::killStreamByID(81);
    for (std::thread& t : readers) {
        t.join();
    }

    int laps = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        readerResult const& r = results[i];
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_TRUE(r.finished);
        EXPECT_GT(r.bytes, 0u);
        EXPECT_EQ(r.tornOrLost, 0);
        EXPECT_EQ(r.sleptWithDataWaiting, 0);
        if (specs[i].kind != ringKind::kx1) {
            EXPECT_GT(r.frames, 0u);
        }
        laps += r.laps;
    }
    RecordProperty("laps", laps);
    EXPECT_LT(shared.stream->getKx1RingBuffer().pos, seedPosition) << "the run crossed 2^32";
    streamData::streamSourceLost(shared.stream);
}

// Readers asleep in the kx1 wake-up list while the source leaves (after its last write) or the
// stream is killed (while the source still writes): every reader must be woken by the event
// itself, none may sleep on until its own time-out. A reader follows the listener's rule: it
// joins the list, then looks at the source and dead flags once more before it sleeps.
TEST_F(streamStress, losingTheSourceOrAKillWakesEveryWaitingReader) {
    set("fixedbuffersize", "16384");
    constexpr int rounds = 12;
    constexpr int readerCount = 6;
    constexpr auto missedWake = std::chrono::milliseconds(3000);
    std::mt19937 random(777);
    for (int round = 0; round < rounds; ++round) {
        bool const kill = round % 2 == 1;
        SCOPED_TRACE((kill ? "kill, round " : "source lost, round ") + std::to_string(round));
        streamData* source = createV1(82, mpegHeaders());
        ASSERT_NE(source, nullptr);
        std::atomic<int> ready{0};
        std::atomic<bool> writing{true};
        std::vector<std::chrono::steady_clock::time_point> woke(readerCount);
        std::vector<int> slept(readerCount, 0);
        std::vector<std::thread> readers;
        for (int i = 0; i < readerCount; ++i) {
            readers.emplace_back([&, i] {
                streamData* s = streamData::accessStream(82);
                threadSink sink;
                wakeUpEntry entry(nullptr);
                entry.setSink(&sink);
                uint32_t position = s->getKx1StartPosition();
                ++ready;
                auto gone = [s] { return !s->sourceAttached() || s->isDead(); };
                while (true) {
                    entry.takePending();
                    if (gone()) {
                        break;
                    }
                    ringReadSpan const span = ringReadable(s->getKx1RingBuffer(), position);
                    if (span.lapped) {
                        position = s->getKx1StartPosition();
                        continue;
                    }
                    if (span.length != 0) {
                        position += span.length;
                        continue;
                    }
                    if (!s->kx1Channel().scheduleWakeUp(entry, position)) {
                        continue;
                    }
                    if (gone()) {
                        break;
                    }
                    if (!sink.waitPending(entry, missedWake)) {
                        ++slept[i];
                        break;
                    }
                }
                woke[i] = std::chrono::steady_clock::now();
                s->unscheduleKx1WakeUp(entry);
                streamData::streamClientLost(s);
            });
        }
        while (ready < readerCount) {
            std::this_thread::yield();
        }
        std::thread writer([&] {
            unsigned char const audio[100] = {};
            while (writing) {
                source->writeKx1Data(audio, sizeof audio);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
        if (!kill) {
            writing = false;
            writer.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
        }
        auto const event = std::chrono::steady_clock::now();
        if (kill) {
            streamData::killStreamByID(82);
        } else {
            streamData::streamSourceLost(source);
        }
        for (std::thread& t : readers) {
            t.join();
        }
        if (kill) {
            writing = false;
            writer.join();
            streamData::streamSourceLost(source);
        }
        for (int i = 0; i < readerCount; ++i) {
            EXPECT_EQ(slept[i], 0) << "reader " << i << " slept through the event";
            EXPECT_LT(woke[i] - event, std::chrono::milliseconds(1000)) << "reader " << i;
        }
        streamData::killAllStreams(); // the stream kept after its source left
    }
}

} // namespace
