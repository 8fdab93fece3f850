// The positioned metadata queues of a stream: deques of (ring position, value) in arrival
// order, the value in force at a position, and the trim that keeps them as long as the ring;
// positionedMetadata is one ring's queue with its bounds. Pure templates; the stream's channel
// holds the queue's lock around every call.
//
// Positions are compared modulo 2^32 relative to the position asked for: an entry is at or
// before x when (x - entry) taken as a signed 32-bit number is not negative. That holds across
// the wrap as long as the entries kept lie less than 2^31 bytes behind the ring's write
// position, which refreshMetadataWindow ensures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

template <typename V> using metadataDeque_t = std::deque<std::pair<uint32_t, V>>;

// True when the entry's position lies at or before x, modulo 2^32.
inline bool metadataAtOrBefore(uint32_t entry, uint32_t x) {
    return static_cast<int32_t>(x - entry) >= 0;
}

// Drops from the front all but the last of the entries more than size bytes behind p: that
// one is the metadata in force at the oldest byte the ring still holds. dropFront removes the
// front entry (and whatever a caller keeps beside it).
template <typename T, typename DropFront>
void trimMetadataDeque(T& queue, uint32_t p, uint32_t size, DropFront dropFront) {
    while (queue.size() >= 2 && p - queue[0].first > size && p - queue[1].first > size) {
        dropFront();
    }
}
template <typename T> void trimMetadataDeque(T& queue, uint32_t p, uint32_t size) {
    trimMetadataDeque(queue, p, size, [&queue] { queue.pop_front(); });
}

// Trims as above and moves a front entry that has left the ring's window to the window's edge,
// so that its distance behind the write position stays bounded however long no metadata comes.
template <typename T, typename DropFront>
void refreshMetadataWindow(T& queue, uint32_t pos, uint32_t size, DropFront dropFront) {
    trimMetadataDeque(queue, pos, size, dropFront);
    if (!queue.empty() && pos - queue.front().first > size) {
        queue.front().first = pos - size;
    }
}
template <typename T> void refreshMetadataWindow(T& queue, uint32_t pos, uint32_t size) {
    refreshMetadataWindow(queue, pos, size, [&queue] { queue.pop_front(); });
}

// The newest entry at or before the position (the later of equal ones); null when there is
// none.
template <typename T>
typename T::value_type::second_type const* findMetadataEntryAt(T const& queue, uint32_t position) {
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        if (metadataAtOrBefore(it->first, position)) {
            return &it->second;
        }
    }
    return nullptr;
}

// The value of that entry; the empty value when there is none.
template <typename T>
typename T::value_type::second_type findMetadataAt(T const& queue, uint32_t position) {
    auto const* entry = findMetadataEntryAt(queue, position);
    return entry ? *entry : typename T::value_type::second_type();
}

// Whether the value in force at the position is value (the empty value when none is), without
// copying it.
template <typename T>
bool metadataAtIs(T const& queue, uint32_t position,
                  typename T::value_type::second_type const& value) {
    auto const* entry = findMetadataEntryAt(queue, position);
    return entry ? *entry == value : value == typename T::value_type::second_type();
}

// One ring's positioned metadata, bounded whatever a source sends. A value that arrives at the
// write position of the newest entry replaces it (no byte followed the title it replaces, so no
// listener can have been sent it): one entry per write position. Entries leave once the ring no
// longer needs them; beyond that the queue holds at most maxEntries entries and maxBytes bytes
// of values, and past either bound the oldest title is dropped, the next one standing in from
// its position, so that a value stays in force from the oldest position the queue covered.
template <typename V> class positionedMetadata {
public:
    // Titles waiting to be played, and the bytes of them: a song history and far more than a
    // real encoder sends in the time a ring plays; a source that sends titles faster than it
    // sends audio is held to them.
    static constexpr size_t maxEntries = 64;
    static constexpr size_t maxBytes = size_t(1) << 20;

    // Puts value (valueBytes long) in force from the write position p of a ring of ringSize
    // bytes; returns how many older titles the bounds dropped.
    size_t place(uint32_t p, V value, size_t valueBytes, uint32_t ringSize) {
        if (!m_entries.empty() && m_entries.back().first == p) {
            m_bytes -= m_sizes.back();
            m_entries.back().second = std::move(value);
            m_sizes.back() = valueBytes;
        } else {
            m_entries.emplace_back(p, std::move(value));
            m_sizes.push_back(valueBytes);
        }
        m_bytes += valueBytes;
        trim(p, ringSize);
        size_t dropped = 0;
        while (m_entries.size() > 1 && (m_entries.size() > maxEntries || m_bytes > maxBytes)) {
            const uint32_t from = m_entries.front().first;
            dropFront();
            m_entries.front().first = from;
            ++dropped;
        }
        return dropped;
    }

    // The trim of refreshMetadataWindow, keeping the byte count.
    void refreshWindow(uint32_t pos, uint32_t ringSize) {
        ::refreshMetadataWindow(m_entries, pos, ringSize, [this] { dropFront(); });
    }

    V at(uint32_t position) const { return findMetadataAt(m_entries, position); }
    bool is(uint32_t position, V const& value) const {
        return metadataAtIs(m_entries, position, value);
    }
    void clear() {
        m_entries.clear();
        m_sizes.clear();
        m_bytes = 0;
    }
    size_t entries() const { return m_entries.size(); }
    size_t bytes() const { return m_bytes; }

private:
    void trim(uint32_t p, uint32_t ringSize) {
        trimMetadataDeque(m_entries, p, ringSize, [this] { dropFront(); });
    }
    void dropFront() {
        m_bytes -= m_sizes.front();
        m_entries.pop_front();
        m_sizes.pop_front();
    }

    metadataDeque_t<V> m_entries;
    std::deque<size_t> m_sizes; // each entry's value bytes, in step with m_entries
    size_t m_bytes = 0;
};
