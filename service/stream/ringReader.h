// ringReader: a listener's slot in the ring it reads, through which the ring's writer learns how
// far back the listener may still read, so that the pages behind every reader (and behind where
// a new reader would begin) can be given back.
//
// The listener's network thread binds it, publishes its read position and lets it go (at the
// latest in the listener's destructor, while the stream is still held); the ring's writer reads
// the published positions under the ring lock. A published position may lag the listener's true
// one (that keeps more pages), never lead it: the listener publishes the position it is about to
// read from before it reads. A position the listener takes from the channel (a start or return
// position) is published by the channel in the same hold of the ring lock that chose it.
#pragma once

#include <atomic>
#include <cstdint>

class streamChannelBase;

class ringReader {
public:
    ringReader() = default;
    ~ringReader() { leave(); }
    ringReader(ringReader const&) = delete;
    ringReader& operator=(ringReader const&) = delete;

    // Joins the channel's readers, leaving a channel joined before. Until the channel gives it a
    // position, it holds nothing.
    void bind(streamChannelBase& channel);
    // Leaves the channel; nothing happens when it is not bound.
    void leave();

    // The position the listener reads from next; cheap, no lock.
    void publish(uint32_t position) { m_position.store(position, std::memory_order_release); }

private:
    friend class streamChannelBase;

    streamChannelBase* m_channel = nullptr;
    std::atomic<uint32_t> m_position{0};
    // Guarded by the channel's ring lock: a position has been given, and the channel's list.
    bool m_placed = false;
    ringReader* m_prev = nullptr;
    ringReader* m_next = nullptr;
};
