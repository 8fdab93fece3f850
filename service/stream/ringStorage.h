// ringStorage: the bytes of one ring, an anonymous private mapping of their own, so that a ring
// given back returns its memory to the system at once, and pages no reader can need can be given
// back while the ring lives (they read as zeros until the writer fills them again).
// The channel owns it; it is set up before the stream is reachable, pages are released on the
// writer's thread only, and it is unmapped when the channel goes.
#pragma once

#include <cstddef>
#include <cstdint>

class ringStorage {
public:
    ringStorage() = default;
    ~ringStorage();
    ringStorage(ringStorage&& other) noexcept;
    ringStorage& operator=(ringStorage&& other) noexcept;
    ringStorage(ringStorage const&) = delete;
    ringStorage& operator=(ringStorage const&) = delete;

    // size bytes, uninitialised in meaning (fresh pages read as zeros); empty when the system
    // refuses the mapping.
    static ringStorage map(uint32_t size);

    explicit operator bool() const { return m_data != nullptr; }
    unsigned char* data() const { return m_data; }
    uint32_t size() const { return m_size; }

    // Gives back the pages that lie wholly within [offset, offset + length) of the storage; a
    // page only partly inside is kept.
    void releasePages(uint32_t offset, uint32_t length);

    // The system's page size.
    static uint32_t pageSize();

private:
    unsigned char* m_data = nullptr;
    uint32_t m_size = 0;
};
