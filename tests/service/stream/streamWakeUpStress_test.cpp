// The wake-up lists under load, across the 2^32 wrap, with listeners joining and leaving while
// the writer writes: reader threads sleeping on a sink of their own, and reader runnables on
// real network threads (joining alone, or with their thread's other sleepers at the end of its
// pass). Every byte taken is checked, and no reader may sleep while data waits for it. Meant to
// run under ThreadSanitizer as well.
#include "support/streamTestHelpers.h"

#include "service/runner/threadedRunner.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace streamtest;
using namespace std::chrono_literals;

constexpr uint32_t seedPosition = 0xFFFFFFFFu - 200000; // the ring wraps early in the run

// The absolute stream offset of a kx1 position of this run.
uint64_t absoluteOf(uint32_t position) {
    return uint64_t{seedPosition} + static_cast<uint32_t>(position - seedPosition);
}

// Raw writes of the position pattern, so every reader can check each byte it takes.
class patternWriter {
public:
    explicit patternWriter(streamData* s_) : s(s_) {}
    void write(size_t n) {
        const bytes b = patternFrom(next, n);
        s->writeKx1Data(b.data(), b.size());
        next += n;
    }

private:
    streamData* s;
    uint64_t next = seedPosition;
};

// Takes what the kx1 ring holds beyond position, checking each byte; false when lapped (the
// position then moves to a start position). Counts bytes that did not match.
bool takeChecked(streamData* s, uint32_t& position, int& torn, uint64_t& taken) {
    const ringReadSpan span = ringReadable(s->getKx1RingBuffer(), position);
    if (span.lapped) {
        position = s->getKx1StartPosition();
        return false;
    }
    if (span.length == 0) {
        return true;
    }
    bytes chunk(span.length);
    ringCopyOut(chunk.data(), span.data, span.length);
    if (!ringStillHolds(s->getKx1RingBuffer(), position)) {
        position = s->getKx1StartPosition();
        return false;
    }
    const uint64_t at = absoluteOf(position);
    for (size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] != byteAt(at + i)) {
            ++torn;
            break;
        }
    }
    position += span.length;
    taken += span.length;
    return true;
}

struct tally_t {
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> torn{0};
    std::atomic<int> sleptWithDataWaiting{0};
    std::atomic<int> readers{0};
};

// One reader thread's life: it joins the stream, reads for a while, and leaves.
void readOneLife(uint32_t id, std::chrono::milliseconds life, std::atomic<bool>& done,
                 tally_t& tally) {
    streamData* s = streamData::accessStream(id);
    if (!s) {
        return;
    }
    ++tally.readers;
    threadSink sink;
    wakeUpEntry entry(nullptr);
    entry.setSink(&sink);
    uint32_t position = s->getKx1StartPosition();
    int torn = 0;
    uint64_t taken = 0;
    const auto leave = std::chrono::steady_clock::now() + life;
    while (!done && std::chrono::steady_clock::now() < leave) {
        entry.takePending();
        if (!takeChecked(s, position, torn, taken)) {
            continue;
        }
        if (s->getKx1WritePosition() != position) {
            continue;
        }
        if (!s->kx1Channel().scheduleWakeUp(entry, position)) {
            continue;
        }
        // A write sets the mark just after it moves the write position; a reader that waited
        // in vain while data is there, and still has no mark after a grace time, missed it.
        if (!sink.waitPending(entry, 15ms) && s->getKx1WritePosition() != position &&
            !sink.waitPending(entry, 250ms)) {
            ++tally.sleptWithDataWaiting;
        }
    }
    s->unscheduleKx1WakeUp(entry);
    streamData::streamClientLost(s);
    tally.torn += torn;
    tally.bytes += taken;
}

class streamWakeUpStress : public streamFixture {};

TEST_F(streamWakeUpStress, wakeUpListReadersJoiningAndLeavingMissNoWriteAcrossTheWrap) {
    set("fixedbuffersize", "16384");
    streamData* s = createV1(91, mpegHeaders());
    ASSERT_NE(s, nullptr);
    s->seedRingPositionsForTesting(seedPosition);
    std::atomic<bool> done{false};
    tally_t tally;
    std::vector<std::thread> slots;
    for (int slot = 0; slot < 8; ++slot) {
        slots.emplace_back([&, slot] {
            std::mt19937 random(static_cast<unsigned>(slot) * 7919u + 1u);
            while (!done) {
                readOneLife(91, std::chrono::milliseconds(20 + random() % 200), done, tally);
            }
        });
    }
    patternWriter writer(s);
    std::mt19937 random(4242);
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        writer.write(1 + random() % 1500);
        if (i % 32 == 31) {
            std::this_thread::sleep_for(std::chrono::microseconds(300)); // readers sleep
        }
        if (i % 512 == 511) {
            std::this_thread::sleep_for(60ms); // longer than a reader's wait
        }
    }
    done = true;
    s->killStreamByID(91); // wakes the sleepers
    for (std::thread& t : slots) {
        t.join();
    }
    EXPECT_GT(tally.readers.load(), 16) << "readers came and went during the writes";
    EXPECT_GT(tally.bytes.load(), 0u);
    EXPECT_EQ(tally.torn.load(), 0);
    EXPECT_EQ(tally.sleptWithDataWaiting.load(), 0);
    EXPECT_LT(s->getKx1WritePosition(), seedPosition) << "the run crossed 2^32";
    streamData::streamSourceLost(s);
}

// --- reader runnables on network threads ---

// The readers alive, with their positions, for the writer's check.
struct board_t {
    std::mutex lock;
    std::map<int, uint32_t> positions; // by reader number
    std::atomic<int> torn{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

// How a reader joins the wake-up list: on its own in its step, or with its network thread's
// other sleepers at the end of the pass (as the listeners do).
enum class joinWay { alone, atPassEnd };

// A listener's reading loop as a runnable: it takes what the ring holds, joins the wake-up list
// when caught up and sleeps up to 30 s (a missed wake-up shows as a reader left behind), and
// leaves after a number of steps.
class readerRunnable : public runnable {
public:
    readerRunnable(uint32_t id, joinWay way_, int number_, board_t& board_, int steps)
        : way(way_), number(number_), board(board_), stepsLeft(steps),
          s(streamData::accessStream(id)) {
        position = s ? s->getKx1StartPosition() : 0;
        ++board.started;
        publish();
    }
    ~readerRunnable() override {
        if (s) {
            s->unscheduleKx1WakeUp(wakeUpHandle());
            streamData::streamClientLost(s);
        }
        board.torn += torn;
        std::lock_guard<std::mutex> guard(board.lock);
        board.positions.erase(number);
        ++board.finished;
    }
    timeSliceResult timeSlice() override {
        timeSliceResult result;
        if (!s || s->isDead() || --stepsLeft <= 0) {
            result.done = true;
            return result;
        }
        const uint32_t wakes = s->kx1Channel().wakeCount(); // before the look
        if (!takeChecked(s, position, torn, taken) || s->getKx1WritePosition() != position) {
            publish();
            result.runAgain = true;
            return result;
        }
        publish();
        if (!join(wakes)) {
            result.runAgain = true;
            return result;
        }
        result.timeout = {30, 0};
        return result;
    }
    uniString::utf8 name() const override { return "readerRunnable"; }

private:
    // False when data came meanwhile (a join at the pass end finds out there).
    bool join(uint32_t wakes) {
        streamChannelBase& channel = s->kx1Channel();
        if (way == joinWay::atPassEnd) {
            EXPECT_TRUE(threadedRunner::joinAtPassEnd(channel, wakeUpHandle(), position, wakes));
            return true;
        }
        return channel.scheduleWakeUp(wakeUpHandle(), position);
    }
    void publish() {
        std::lock_guard<std::mutex> guard(board.lock);
        board.positions[number] = position;
    }

    joinWay way;
    int number;
    board_t& board;
    int stepsLeft;
    streamData* s;
    uint32_t position = 0;
    int torn = 0;
    uint64_t taken = 0;
};

// Readers behind the write position, once every reader had time to catch up.
int readersLeftBehind(board_t& board, uint32_t writePosition) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        int behind = 0;
        {
            std::lock_guard<std::mutex> guard(board.lock);
            for (const auto& reader : board.positions) {
                behind += reader.second != writePosition ? 1 : 0;
            }
        }
        if (behind == 0 || std::chrono::steady_clock::now() >= deadline) {
            return behind;
        }
        std::this_thread::sleep_for(2ms);
    }
}

TEST_F(streamWakeUpStress, readersOnNetworkThreadsJoiningAndLeavingMissNoWriteAcrossTheWrap) {
    const struct {
        const char* name;
        uint32_t id;
        joinWay way;
    } rows[] = {
        {"each joins alone", 92, joinWay::alone},
        {"a pass's readers join together at its end", 93, joinWay::atPassEnd},
    };
    set("fixedbuffersize", "16384");
    for (const auto& row : rows) {
        streamData* s = createV1(row.id, mpegHeaders());
        ASSERT_NE(s, nullptr) << row.name;
        s->seedRingPositionsForTesting(seedPosition);
        board_t board;
        {
            std::vector<std::unique_ptr<threadedRunner>> runners;
            for (int i = 0; i < 3; ++i) {
                runners.push_back(std::make_unique<threadedRunner>());
                runners.back()->start();
            }
            std::mt19937 random(99);
            int next = 0;
            auto addReaders = [&](int n) {
                for (int i = 0; i < n; ++i) {
                    auto* r = new readerRunnable(row.id, row.way, next++, board,
                                                 5 + static_cast<int>(random() % 60));
                    ASSERT_TRUE(threadedRunner::scheduleRunnable(r));
                }
            };
            addReaders(24);
            patternWriter writer(s);
            int leftBehind = 0;
            for (int burst = 0; burst < 60; ++burst) {
                for (int w = 0; w < 8; ++w) {
                    writer.write(1 + random() % 1200);
                    if (w == 3) {
                        addReaders(2); // joining while the writer writes
                    }
                }
                leftBehind += readersLeftBehind(board, s->getKx1WritePosition());
            }
            EXPECT_EQ(leftBehind, 0) << row.name << ": a reader slept through a write";
            EXPECT_GT(board.finished.load(), 24) << row.name << ": readers left during the writes";
            for (auto& r : runners) {
                r->stop(true);
                r->join();
            }
        }
        EXPECT_EQ(board.started.load(), board.finished.load()) << row.name;
        EXPECT_EQ(board.torn.load(), 0) << row.name;
        EXPECT_LT(s->getKx1WritePosition(), seedPosition) << row.name << ": the run crossed 2^32";
        streamData::streamSourceLost(s);
    }
}

} // namespace
