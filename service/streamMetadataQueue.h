// The positioned metadata queues of a stream: deques of (ring position, value) in arrival
// order, the value in force at a position, and the trim that keeps them as long as the ring.
// Pure templates; the stream holds each deque's lock around every call.
//
// Positions are compared modulo 2^32 relative to the position asked for: an entry is at or
// before x when (x - entry) taken as a signed 32-bit number is not negative. That holds across
// the wrap as long as the entries kept lie less than 2^31 bytes behind the ring's write
// position, which refreshMetadataWindow ensures.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

template <typename V> using metadataDeque_t = std::deque<std::pair<uint32_t, V>>;

// True when the entry's position lies at or before x, modulo 2^32.
inline bool metadataAtOrBefore(uint32_t entry, uint32_t x) {
    return static_cast<int32_t>(x - entry) >= 0;
}

// Drops from the front all but the last of the entries more than size bytes behind p: that
// one is the metadata in force at the oldest byte the ring still holds.
template <typename T> void trimMetadataDeque(T& queue, uint32_t p, uint32_t size) {
    while (queue.size() >= 2 && p - queue[0].first > size && p - queue[1].first > size) {
        queue.pop_front();
    }
}

// Trims as above and moves a front entry that has left the ring's window to the window's edge,
// so that its distance behind the write position stays bounded however long no metadata comes.
template <typename T> void refreshMetadataWindow(T& queue, uint32_t pos, uint32_t size) {
    trimMetadataDeque(queue, pos, size);
    if (!queue.empty() && pos - queue.front().first > size) {
        queue.front().first = pos - size;
    }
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
