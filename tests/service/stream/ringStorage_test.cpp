// A ring's storage: a mapping of its own, unmapped when it goes (not when it is moved), and the
// pages given back are exactly those wholly inside the range (mincore tells which are resident).
#include "service/stream/ringStorage.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// mincore fills one status byte per page, and only the lowest bit says whether the page is
// resident, hence the mask. The storage size must be a multiple of the page size, or the status
// vector would be too short.
std::vector<bool> residentPages(const ringStorage& storage) {
    const uint32_t page = ringStorage::pageSize();
    std::vector<unsigned char> status(storage.size() / page);
    EXPECT_EQ(::mincore(storage.data(), storage.size(), status.data()), 0);
    std::vector<bool> resident;
    for (unsigned char s : status) {
        resident.push_back((s & 1) != 0);
    }
    return resident;
}

TEST(ringStorage, isUnmappedWhenItGoesAndOnlyThen) {
    const uint32_t size = 1u << 20;
    ringStorage storage = ringStorage::map(size);
    ASSERT_TRUE(storage);
    // The raw address is kept because the test probes the range after both storage objects have
    // given it up.
    unsigned char* const data = storage.data();
    data[0] = 1;
    std::vector<unsigned char> status(size / ringStorage::pageSize());
    ringStorage moved(std::move(storage));
    EXPECT_EQ(::mincore(data, size, status.data()), 0) << "a move keeps the mapping";
    EXPECT_EQ(moved.data()[0], 1);
    { ringStorage gone(std::move(moved)); }
    errno = 0;
    // mincore reports an unmapped range as ENOMEM, where reading the memory itself would crash the
    // test.
    EXPECT_EQ(::mincore(data, size, status.data()), -1);
    EXPECT_EQ(errno, ENOMEM) << "the range is no longer mapped";
}

struct releaseRow_t {
    const char* name;
    uint32_t offset; // in pages and bytes beyond them
    uint32_t length;
    std::vector<bool> resident; // of the eight pages afterwards
};

// The start is rounded up to a page and the end down. From 2p + 1 for 3p bytes the range ends at
// 5p + 1, so only pages 3 and 4 go. A range past the end stops at the mapping's last page.
TEST(ringStorage, givesBackOnlyThePagesWhollyInsideTheRange) {
    const uint32_t p = ringStorage::pageSize();
    const releaseRow_t rows[] = {
        {"whole pages", 2 * p, 3 * p, {true, true, false, false, false, true, true, true}},
        {"a page partly inside at each end is kept",
         2 * p + 1,
         3 * p,
         {true, true, true, false, false, true, true, true}},
        {"less than a page", 3 * p + 10, p - 20, {true, true, true, true, true, true, true, true}},
        {"to the end and beyond it",
         6 * p,
         4 * p,
         {true, true, true, true, true, true, false, false}},
    };
    for (const releaseRow_t& row : rows) {
        SCOPED_TRACE(row.name);
        ringStorage storage = ringStorage::map(8 * p);
        ASSERT_TRUE(storage);
        // Writing makes all eight pages resident first; an untouched page could look like a
        // released one.
        std::memset(storage.data(), 0x5A, storage.size());
        storage.releasePages(row.offset, row.length);
        // This has to come before the byte checks, because reading a released page brings it back
        // as zeros.
        EXPECT_EQ(residentPages(storage), row.resident);
        for (uint32_t i = 0; i < 8; ++i) {
            const unsigned char want = row.resident[i] ? 0x5A : 0;
            EXPECT_EQ(storage.data()[i * p], want) << "page " << i;
            EXPECT_EQ(storage.data()[i * p + p - 1], want) << "page " << i;
        }
    }
}

} // namespace
