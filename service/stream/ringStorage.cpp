// ringStorage: mapping, page release and unmapping of a ring's bytes. Mapping and unmapping run
// where the stream is built and destroyed, page release on the stream's writer thread.
#include "service/stream/ringStorage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

ringStorage::~ringStorage() {
    if (m_data != nullptr) {
        ::munmap(m_data, m_size);
    }
}

ringStorage::ringStorage(ringStorage&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

ringStorage& ringStorage::operator=(ringStorage&& other) noexcept {
    ringStorage gone(std::move(*this));
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    return *this;
}

ringStorage ringStorage::map(uint32_t size) {
    ringStorage storage;
    if (size == 0) {
        return storage;
    }
    void* const p =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return storage;
    }
    storage.m_data = static_cast<unsigned char*>(p);
    storage.m_size = size;
    return storage;
}

uint32_t ringStorage::pageSize() {
    static uint32_t const size = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The mapping begins on a page, so offsets align as addresses do.
void ringStorage::releasePages(uint32_t offset, uint32_t length) {
    uint64_t const page = pageSize();
    uint64_t const end = std::min<uint64_t>(uint64_t(offset) + length, m_size) / page * page;
    uint64_t const begin = (uint64_t(offset) + page - 1) / page * page;
    if (m_data == nullptr || begin >= end) {
        return;
    }
    // A refusal only keeps the pages resident; the bytes stay valid either way.
    ::madvise(m_data + begin, end - begin, MADV_DONTNEED);
}
