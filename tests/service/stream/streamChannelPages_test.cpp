// What a ring keeps resident: as the writer goes, the pages behind every bound reader and behind
// where a new reader would begin are given back (mincore tells which pages are resident), while the
// bytes a reader can still read, and every start position, stay exactly as written, across the 2^32
// wrap too.
#include "service/stream/ringStorage.h"
#include "service/stream/streamChannel.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

constexpr uint32_t mib = 1u << 20;
constexpr uint32_t batch = 16384; // what the writer lets pile up behind the line before a release

// The byte written at absolute position p: no run of zeros, so a page given back shows.
unsigned char byteAt(uint32_t p) {
    return static_cast<unsigned char>(p % 251 + 1);
}

// Writes n bytes of the pattern at the write position, as one recorded write.
void writePattern(streamChannelBase& channel, uint32_t n) {
    bytes b(n);
    const uint32_t at = channel.writerPosition();
    for (uint32_t i = 0; i < n; ++i) {
        b[i] = byteAt(at + i);
    }
    channel.write(b.data(), b.size(), true);
}

uint32_t pageSize() {
    return ringStorage::pageSize();
}

// Which pages of the storage are resident.
std::vector<bool> residentPages(const streamChannelBase& channel) {
    std::vector<unsigned char> status(channel.size() / pageSize());
    EXPECT_EQ(::mincore(const_cast<unsigned char*>(channel.storageForTesting()), channel.size(),
                        status.data()),
              0);
    std::vector<bool> resident(status.size());
    for (size_t i = 0; i < status.size(); ++i) {
        resident[i] = (status[i] & 1) != 0;
    }
    return resident;
}

uint32_t residentBytes(const streamChannelBase& channel) {
    uint32_t n = 0;
    for (bool r : residentPages(channel)) {
        n += r ? pageSize() : 0;
    }
    return n;
}

// Every page holding a byte of [from, pos) is resident.
bool allResidentFrom(const streamChannelBase& channel, uint32_t from) {
    const std::vector<bool> resident = residentPages(channel);
    const uint32_t mask = channel.size() - 1;
    const uint32_t pos = channel.writerPosition();
    for (uint32_t p = from; p != pos;) {
        if (!resident[(p & mask) / pageSize()]) {
            return false;
        }
        const uint32_t nextPage = (p | (pageSize() - 1)) + 1;
        p = pos - p <= nextPage - p ? pos : nextPage;
    }
    return true;
}

// Whether the ring holds the pattern from position on, byte for byte, and counts that reader as
// not lapped.
bool holdsPatternFrom(const streamChannelBase& channel, uint32_t position) {
    while (position != channel.writePosition()) {
        const ringReadSpan span = ringReadable(channel.ring(), position);
        if (span.lapped) {
            return false;
        }
        for (uint32_t i = 0; i < span.length; ++i) {
            if (span.data[i] != byteAt(position + i)) {
                return false;
            }
        }
        position += span.length;
    }
    return true;
}

void setUp(streamChannelBase& channel, uint32_t size, uint32_t seed = 0) {
    channel.adoptStorage(ringStorage::map(size));
    if (seed != 0) {
        channel.seedPositionForTesting(seed);
    }
}

TEST(streamChannelPages, withoutReadersARingKeepsAboutItsStartBurstAndOneBatch) {
    streamChannelBase channel;
    setUp(channel, mib);
    for (int i = 0; i < 1024; ++i) { // four rings' worth
        writePattern(channel, 4096);
    }
    const uint32_t burst = channel.writerPosition() - channel.startPosition();
    EXPECT_GE(burst, mib / 4);
    EXPECT_LE(residentBytes(channel), burst + 2 * batch) << "of a " << mib << "-byte ring";
    EXPECT_TRUE(allResidentFrom(channel, channel.startPosition()));
    EXPECT_TRUE(holdsPatternFrom(channel, channel.startPosition()));
}

// A reader a long way behind (more than the start burst, within the lap limit) keeps its pages
// and reads every byte as written; when it leaves, its pages go with the next batch.
TEST(streamChannelPages, aBoundReaderFarBehindKeepsItsBytesUntilItLeaves) {
    streamChannelBase channel;
    setUp(channel, mib, 0xFFF00000u); // the reader's bytes lie across the 2^32 wrap
    auto reader = std::make_unique<ringReader>();
    reader->bind(channel);
    const uint32_t from = channel.startPosition(*reader);
    EXPECT_EQ(from, 0xFFF00000u);
    while (channel.writerPosition() - from < mib * 3 / 4) {
        writePattern(channel, 4096);
    }
    EXPECT_TRUE(allResidentFrom(channel, from));
    EXPECT_TRUE(holdsPatternFrom(channel, from));
    EXPECT_EQ(channel.keepLine(), from);

    // The reader's published position holds from there on, the bytes behind it go.
    const uint32_t later = from + mib / 2;
    reader->publish(later);
    for (uint32_t i = 0; i < batch * 2 / 4096; ++i) {
        writePattern(channel, 4096);
    }
    EXPECT_EQ(channel.keepLine(), later);
    EXPECT_TRUE(holdsPatternFrom(channel, later));
    EXPECT_LE(residentBytes(channel), channel.writerPosition() - later + 2 * batch);

    reader.reset();
    for (uint32_t i = 0; i < batch * 2 / 4096; ++i) {
        writePattern(channel, 4096);
    }
    EXPECT_EQ(channel.keepLine(), channel.startPosition());
    EXPECT_LE(residentBytes(channel),
              channel.writerPosition() - channel.startPosition() + 2 * batch);
}

// A reader lapped by the writer holds nothing: the pages go as if it were not there, it is told
// it is lapped, and it begins again at a start position on or after the line.
TEST(streamChannelPages, aLappedReaderHoldsNothingAndRestartsOnTheLine) {
    streamChannelBase channel;
    setUp(channel, mib);
    ringReader reader;
    reader.bind(channel);
    const uint32_t stale = channel.startPosition(reader);
    while (channel.writerPosition() - stale <= ringLapLimit(mib) + batch) {
        writePattern(channel, 4096);
    }
    for (int i = 0; i < 64; ++i) {
        writePattern(channel, 4096);
    }
    EXPECT_LE(residentBytes(channel),
              channel.writerPosition() - channel.startPosition() + 2 * batch);
    EXPECT_TRUE(ringReadable(channel.ring(), stale).lapped);
    const uint32_t restart = channel.startPosition(reader);
    EXPECT_LE(channel.writerPosition() - restart, channel.writerPosition() - channel.keepLine());
    EXPECT_TRUE(holdsPatternFrom(channel, restart));
}

// Whatever the writes, a new reader's start never lies in pages given back: after every write
// it lies on or after the keep line, its pages are resident and it reads the bytes written.
struct startRow_t {
    const char* name;
    uint32_t seed;
    std::function<uint32_t(int)> writeLength; // of the i-th write; 0 ends the run
    bool reachesBehindTheLine; // the start rule alone would begin behind the keep line
};

TEST(streamChannelPages, aNewReadersStartNeverLiesInPagesGivenBack) {
    const startRow_t rows[] = {
        {"even writes", 0, [](int i) { return i < 800 ? 4096u : 0u; }, false},
        // Large writes, then many small ones: as the small ones' entries come, the start rule
        // (which goes by the entries' average spacing) moves back, behind the line that its own
        // earlier choice set.
        {"large writes, then small ones", 0,
         [](int i) { return i < 12     ? 65536u
                            : i < 3012 ? 256u
                                       : 0u; }, true},
        {"the same across the 2^32 wrap", 0xFFF80000u,
         [](int i) { return i < 8      ? 65536u
                            : i < 2008 ? 512u
                                       : 0u; }, true},
    };
    for (const startRow_t& row : rows) {
        SCOPED_TRACE(row.name);
        streamChannelBase channel;
        setUp(channel, mib, row.seed);
        std::deque<uint32_t> starts; // the rule's own choice, beside the channel's
        bool behindTheLine = false;
        for (int i = 0; row.writeLength(i) != 0; ++i) {
            recordStartPosition(starts, channel.writerPosition(), mib);
            writePattern(channel, row.writeLength(i));
            const uint32_t pos = channel.writerPosition();
            const uint32_t start = channel.startPosition();
            ASSERT_LE(pos - start, pos - channel.keepLine()) << "write " << i;
            ASSERT_TRUE(allResidentFrom(channel, start)) << "write " << i;
            const uint32_t rule = safeStartPosition(chooseStartPosition(starts, mib), pos, mib);
            behindTheLine = behindTheLine || pos - rule > pos - channel.keepLine();
        }
        EXPECT_TRUE(holdsPatternFrom(channel, channel.startPosition()));
        EXPECT_EQ(behindTheLine, row.reachesBehindTheLine);
    }
}

// One writer and readers on threads of their own, some of them stalling now and then so that
// they fall far behind or are lapped, as the pages behind them are given back: every byte a
// reader keeps (its position still held after the copy, as a listener checks) is the byte
// written there. A reader publishes its position before it reads, as listeners do.
TEST(streamChannelPages, readersOnOtherThreadsKeepOnlyExactBytesWhilePagesAreGivenBack) {
    constexpr uint32_t size = 256 * 1024;
    constexpr uint64_t total = 24 * mib;
    constexpr int readerCount = 4;
    streamChannelBase channel;
    setUp(channel, size, 0xFFFFFFFFu - 3 * mib); // across the 2^32 wrap
    std::atomic<bool> done{false};
    std::atomic<uint64_t> kept{0};
    std::atomic<uint64_t> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < readerCount; ++i) {
        readers.emplace_back([&, i] {
            std::mt19937 random(static_cast<unsigned>(i + 1));
            ringReader reader;
            reader.bind(channel);
            uint32_t position = channel.startPosition(reader);
            bytes copy(16384);
            while (!done.load() || position != channel.writePosition()) {
                reader.publish(position);
                const ringReadSpan span = ringReadable(channel.ring(), position);
                if (span.lapped) {
                    position = channel.startPosition(reader);
                    continue;
                }
                const uint32_t n = std::min<uint32_t>(span.length, copy.size());
                if (n == 0) {
                    std::this_thread::yield();
                    continue;
                }
                ringCopyOut(copy.data(), span.data, n);
                if (!ringStillHolds(channel.ring(), position)) {
                    continue; // lapped during the copy: the next turn restarts
                }
                for (uint32_t k = 0; k < n; ++k) {
                    if (copy[k] != byteAt(position + k)) {
                        ++wrong;
                    }
                }
                kept += n;
                position += n;
                if (i % 2 == 1 && random() % 64 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
                }
            }
        });
    }
    std::mt19937 random(99);
    for (uint64_t written = 0; written < total;) {
        const uint32_t n = 1 + random() % 20000;
        writePattern(channel, n);
        written += n;
        if (random() % 4 == 0) {
            std::this_thread::yield();
        }
    }
    done = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(kept.load(), total) << "the readers read most of what was written";
    EXPECT_LE(residentBytes(channel), size);
}

} // namespace
