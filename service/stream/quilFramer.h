// quilFramer: one Quillon 2 listener's reading of the kx1 ring as Quillon messages. From its
// position it plans the next whole messages: each audio message's header and trailer made here,
// its payload straight from the ring (one or two pieces across the ring's end), and the in-band
// items due at a position (metadata, pass-through frames) from the stream's in-band queue, all
// as one gather list for a single send. Each write is cut from its start into messages of at most
// its cap payload bytes, so every listener sends the same messages for the same bytes. After the
// send it commits what went out: whole messages, and the one the send stopped inside, whose rest
// the caller copies out of the plan (copyRange) before the writer can overwrite it.
//
// Pure: no socket and no clock; the ring record, the write table and the in-band queue are read
// as they are given. Owned by one listener on its network thread; plans live in the thread's
// scratch and hold the in-band items they point into.
#pragma once

#include "service/stream/quilWriteTable.h"
#include "service/stream/streamQuilForm.h"
#include "service/stream/streamRing.h"

#include <cstdint>
#include <sys/uio.h>

class quilFramer {
public:
    // Messages one plan holds at most (besides bytes): bounds the gather list of one send.
    static constexpr unsigned maxMessages = 64;
    static constexpr unsigned maxPieces = 3 * maxMessages + 2;
    static constexpr unsigned maxHeld = 8;

    // Where the reading stands: the ring position, the write holding it, the next in-band item.
    struct cursor_t {
        uint32_t position = 0;
        uint64_t writeIndex = 0;
        quilWrite_t write;
        bool haveWrite = false;
        uint64_t inBand = 0;
    };

    struct plan_t {
        struct message_t {
            uint32_t end = 0; // the plan's bytes up to this message's last one
            cursor_t after;   // the cursor once it went out
            bool fromRing = false;
            uint32_t ringFrom = 0; // where its payload lies in the ring
        };
        iovec pieces[maxPieces];
        unsigned pieceCount = 0;
        uint32_t bytes = 0;
        message_t messages[maxMessages];
        unsigned messageCount = 0;
        unsigned char own[8 * maxMessages]; // the headers and trailers
        unsigned ownUsed = 0;
        streamQuilForm::itemBytes_t held[maxHeld];
        unsigned heldCount = 0;
        bool lapped = false;   // the reader must start again at a start position
        bool caughtUp = false; // it planned everything the ring held that is whole
        uint32_t seen = 0;     // the write position it looked at
        uint64_t inBandSeen = 0;

        void clear();
        // Where the first payload from the ring lies (fallback when there is none): the oldest
        // ring byte the send reads.
        uint32_t firstRingByte(uint32_t fallback) const;
    };

    explicit quilFramer(uint8_t form) : m_form(form) {}

    // A start position (a write's start): in-band items already laid in at or before it are
    // behind the reader.
    void startAt(uint32_t p, streamQuilForm const& form);
    // Back at p from a file: in-band items not yet sent at or after p still go out.
    void returnTo(uint32_t p, streamQuilForm const& form);
    uint32_t position() const { return m_at.position; }

    // The whole messages from the position, at most maxBytes (at least one message), from the
    // ring record (whose write position was read before this call).
    void plan(streamRingBuffer const& ring, streamQuilForm const& form, uint32_t maxBytes,
              plan_t& out);
    // The send took sent of the plan's bytes: the messages it finished and the one it stopped
    // inside are behind the reader. Returns where that one ends in the plan (sent when none).
    uint32_t commit(plan_t const& plan, uint32_t sent);
    // Copies the plan's bytes [from, to) to dest.
    static void copyRange(plan_t const& plan, uint32_t from, uint32_t to, unsigned char* dest);

private:
    bool holdWrite(cursor_t& c, streamQuilForm const& form, bool& lapped) const;
    // The in-band item c.inBand (cached); false when there is none yet.
    bool itemAt(cursor_t& c, streamQuilForm const& form);

    uint8_t m_form;
    cursor_t m_at;
    uint64_t m_cachedSeq = UINT64_MAX;
    streamQuilForm::inBandItem_t m_cached;
};
