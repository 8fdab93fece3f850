// Ring position arithmetic: start positions, the start deque trim across the 2^32 wrap,
// what a reader may send, the lap rule and the ring sizes.
#include "service/stream/streamRing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::deque<uint32_t> evenlySpaced(uint32_t first, uint32_t step, int count) {
    std::deque<uint32_t> d;
    for (int i = 0; i < count; ++i) {
        d.push_back(first + step * static_cast<uint32_t>(i));
    }
    return d;
}

TEST(streamRing, quarterBufferStartPositionMatchesWorkedExample) {
    // 65 entries 16384 apart from 0 to 1048576 in a 1048576-byte ring: the 16th newest entry.
    std::deque<uint32_t> const starts = evenlySpaced(0, 16384, 65);
    EXPECT_EQ(chooseStartPosition(starts, 1048576), 802816u);
    EXPECT_EQ(1048576u - 802816u, 245760u);
}

TEST(streamRing, quarterBufferStartPositionIsTheSameAcrossTheWrap) {
    uint32_t const base = 0xFFFF0000u; // the entries straddle 2^32
    std::deque<uint32_t> const starts = evenlySpaced(base, 16384, 65);
    EXPECT_EQ(chooseStartPosition(starts, 1048576), base + 802816u);
}

TEST(streamRing, degenerateDequesGiveZeroOrNewest) {
    EXPECT_EQ(chooseStartPosition({}, 1048576), 0u);
    EXPECT_EQ(chooseStartPosition({777}, 1048576), 777u);
    EXPECT_EQ(chooseStartPosition({5, 5, 5}, 1048576), 5u);
    // a ring of 2 bytes has no quarter: always the newest entry
    EXPECT_EQ(chooseStartPosition({0, 1, 2}, 2), 2u);
}

TEST(streamRing, entriesWithinAQuarterGiveTheOldest) {
    std::deque<uint32_t> const starts = evenlySpaced(1000, 100, 20);
    EXPECT_EQ(chooseStartPosition(starts, 1048576), 1000u);
}

TEST(streamRing, manyEntriesInHugeRingDoNotOverflow) {
    // (n + 1) * quarter exceeds 32 bits here.
    std::deque<uint32_t> const starts = evenlySpaced(0, 1024, 8193);
    uint32_t const chosen = chooseStartPosition(starts, 1u << 23);
    EXPECT_EQ(chosen, 6145u * 1024); // k = 8194 * 2^21 / 2^23 = 2048
}

TEST(streamRing, trimKeepsEntriesWithinSizeOnBothSidesOfTheWrap) {
    std::deque<uint32_t> starts;
    uint32_t const size = 4096;
    uint32_t p = 0xFFFFF000u;
    for (int i = 0; i < 40; ++i) {
        recordStartPosition(starts, p, size);
        p += 512;
    }
    // the newest entry lies beyond the wrap, the oldest kept one before it
    uint32_t const newest = starts.back();
    EXPECT_LT(newest, 0x10000u);
    for (uint32_t v : starts) {
        EXPECT_LE(ringAvailable(newest, v), size);
    }
    EXPECT_EQ(starts.size(), 9u); // 0, 512, ..., 4096 bytes behind the newest
    EXPECT_EQ(ringAvailable(newest, starts.front()), size);
}

streamRingBuffer ringOf(std::vector<unsigned char>& storage, uint32_t pos) {
    streamRingBuffer r;
    r.data = storage.data();
    r.size = static_cast<uint32_t>(storage.size());
    r.mask = r.size - 1;
    r.pos = pos;
    return r;
}

TEST(streamRing, readerSeesContiguousStretchUpToTheStorageEnd) {
    std::vector<unsigned char> storage(1024);
    streamRingBuffer const ring = ringOf(storage, 2000); // offset 976
    ringReadSpan const span = ringReadable(ring, 1900);  // offset 876
    EXPECT_FALSE(span.lapped);
    EXPECT_EQ(span.data, storage.data() + 876);
    EXPECT_EQ(span.length, 100u);

    ringReadSpan const split = ringReadable(ringOf(storage, 2100), 2000);
    EXPECT_EQ(split.length, 48u); // up to the end of the storage, the rest next turn
    ringReadSpan const rest = ringReadable(ringOf(storage, 2100), 2048);
    EXPECT_EQ(rest.data, storage.data());
    EXPECT_EQ(rest.length, 52u);
}

TEST(streamRing, availableCountStaysRightAcrossTheWrap) {
    std::vector<unsigned char> storage(1024);
    streamRingBuffer const ring = ringOf(storage, 0x00000010u);
    ringReadSpan const span = ringReadable(ring, 0xFFFFFFF0u);
    EXPECT_FALSE(span.lapped);
    EXPECT_EQ(span.length, 16u); // up to the end of the storage (offset 1008 .. 1023)
    EXPECT_EQ(ringReadable(ring, 0x00000000u).length, 16u);
    EXPECT_EQ(ringReadable(ring, 0x00000010u).length, 0u);
}

TEST(streamRing, readerTooFarBehindIsLapped) {
    std::vector<unsigned char> storage(1024);
    uint32_t const limit = ringLapLimit(1024);
    EXPECT_EQ(limit, 1024u - 256u);
    streamRingBuffer const ring = ringOf(storage, 5000);
    EXPECT_FALSE(ringReadable(ring, 5000 - limit).lapped);
    EXPECT_TRUE(ringReadable(ring, 5000 - limit - 1).lapped);
    EXPECT_TRUE(ringReadable(ring, 5000 - 1025).lapped); // overwritten outright
    EXPECT_TRUE(ringStillHolds(ring, 5000 - limit));
    EXPECT_FALSE(ringStillHolds(ring, 5000 - limit - 1));
}

// Behind the keep line (pos - held) a reader's pages may have been given back: it counts as lapped
// though the writer has not come round to its bytes, before and after its read.
TEST(streamRing, readerBehindTheKeepLineIsLapped) {
    std::vector<unsigned char> storage(1024);
    streamRingBuffer ring = ringOf(storage, 0x00000100u); // just past the 2^32 wrap
    ring.held = 300;
    const uint32_t keep = 0x00000100u - 300u;
    EXPECT_FALSE(ringReadable(ring, keep).lapped);
    EXPECT_TRUE(ringStillHolds(ring, keep));
    EXPECT_TRUE(ringReadable(ring, keep - 1).lapped);
    EXPECT_FALSE(ringStillHolds(ring, keep - 1));
    ring.held = 1000; // beyond the lap limit, which rules
    EXPECT_TRUE(ringReadable(ring, 0x00000100u - ringLapLimit(1024) - 1).lapped);
}

struct keptStartRow_t {
    const char* name;
    std::deque<uint32_t> starts;
    uint32_t chosen;
    uint32_t pos;
    uint32_t keep;
    uint32_t expected;
};

TEST(streamRing, aStartBehindTheKeepLineMovesToTheFirstEntryAtOrAfterIt) {
    const uint32_t w = 0xFFFFF000u; // the entries run across the 2^32 wrap
    const keptStartRow_t rows[] = {
        {"at the line",
         {w, w + 0x800, w + 0x1000, w + 0x1800},
         w + 0x800,
         w + 0x2000,
         w + 0x800,
         w + 0x800},
        {"after the line",
         {w, w + 0x800, w + 0x1000},
         w + 0x1000,
         w + 0x2000,
         w + 0x100,
         w + 0x1000},
        {"behind it: the first entry after",
         {w, w + 0x800, w + 0x1000},
         w,
         w + 0x2000,
         w + 0x100,
         w + 0x800},
        {"no entry after it: the write position",
         {w, w + 0x800},
         w,
         w + 0x2000,
         w + 0x1000,
         w + 0x2000},
    };
    for (const keptStartRow_t& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(keptStartPosition(row.starts, row.chosen, row.pos, row.keep), row.expected);
    }
}

TEST(streamRing, startThatWouldBeLappedAtOnceMovesToTheWritePosition) {
    // one write of 32768 bytes into a 16384-byte ring leaves only its own start entry
    EXPECT_EQ(safeStartPosition(100000, 100000 + 32768, 16384), 100000u + 32768u);
    EXPECT_EQ(safeStartPosition(100000, 100000 + 4096, 16384), 100000u);
}

TEST(streamRing, ringSizesArePowersOfTwoWithinBounds) {
    struct {
        uint64_t requested;
        uint32_t expected;
    } const rows[] = {{0, 2},
                      {1, 2},
                      {2, 2},
                      {3, 4},
                      {16384, 16384},
                      {100000, 131072},
                      {1048576, 1048576},
                      {1048577, 2097152},
                      {(1ull << 31) + 1, ringMaxSize},
                      {4294967295ull, ringMaxSize}};
    for (auto const& row : rows) {
        EXPECT_EQ(ringSizeFor(row.requested), row.expected) << row.requested;
    }
}

TEST(streamRing, writeChunkStaysBelowAQuarter) {
    EXPECT_EQ(ringWriteChunk(2), 1u);
    EXPECT_EQ(ringWriteChunk(1024), 256u);
    EXPECT_EQ(ringWriteChunk(1u << 20), ringMaxWriteChunk);
}

TEST(streamRing, copiesKeepEveryByteAtAnyAlignment) {
    std::vector<unsigned char> src(100);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<unsigned char>(i + 1);
    }
    for (size_t offset = 0; offset < 9; ++offset) {
        std::vector<unsigned char> ring(128, 0);
        ringCopyIn(ring.data() + offset, src.data() + 1, 90);
        EXPECT_EQ(ring[offset == 0 ? 90 : offset - 1], 0);
        std::vector<unsigned char> back(90);
        ringCopyOut(back.data(), ring.data() + offset, 90);
        EXPECT_EQ(back, std::vector<unsigned char>(src.begin() + 1, src.begin() + 91));
    }
}

} // namespace
