// A Quillon listener's framing of the kx1 ring: the plan of the next whole messages and the
// commit after the send. Pure; the listener's network thread. The write table is read without a
// lock; the in-band queue's lock is taken only to fetch an item not yet cached.
#include "service/stream/quilFramer.h"

#include "service/stream/quilMessage.h"

#include <algorithm>
#include <cstring>

namespace {

bool positionAfter(uint32_t a, uint32_t b) {
    return a != b && static_cast<int32_t>(a - b) > 0;
}

// Whether the write covers position p.
bool writeHolds(quilWrite_t const& w, uint32_t p) {
    return !positionAfter(w.start, p) && positionAfter(w.end, p);
}

} // namespace

void quilFramer::plan_t::clear() {
    for (unsigned i = 0; i < heldCount; ++i) {
        held[i].reset();
    }
    pieceCount = 0;
    bytes = 0;
    messageCount = 0;
    ownUsed = 0;
    heldCount = 0;
    lapped = false;
    caughtUp = false;
    seen = 0;
    inBandSeen = 0;
}

uint32_t quilFramer::plan_t::firstRingByte(uint32_t fallback) const {
    for (unsigned i = 0; i < messageCount; ++i) {
        if (messages[i].fromRing) {
            return messages[i].ringFrom;
        }
    }
    return fallback;
}

void quilFramer::startAt(uint32_t p, streamQuilForm const& form) {
    m_at = cursor_t();
    m_at.position = p;
    m_at.inBand = form.firstInBandAfter(0, p, false);
}

void quilFramer::returnTo(uint32_t p, streamQuilForm const& form) {
    uint64_t const inBand = m_at.inBand;
    m_at = cursor_t();
    m_at.position = p;
    m_at.inBand = form.firstInBandAfter(inBand, p, true);
}

// The write holding the cursor's position: the next record when the cursor reached the end of
// its write, else a search. A position older than every record moves to the oldest one's start
// (those bytes cannot be framed); none at all, to the write position. A next record that left
// the table laps the reader.
bool quilFramer::holdWrite(cursor_t& c, streamQuilForm const& form, bool& lapped) const {
    lapped = false;
    if (c.haveWrite && writeHolds(c.write, c.position)) {
        return true;
    }
    quilWriteTable const& table = form.writes();
    if (c.haveWrite && c.position == c.write.end) {
        quilWrite_t next;
        if (table.read(c.writeIndex + 1, next) && next.start == c.position) {
            c.writeIndex += 1;
            c.write = next;
            return true;
        }
        if (table.count() > c.writeIndex + 1) {
            lapped = true;
            return false;
        }
    }
    quilWrite_t found;
    uint64_t index = 0;
    if (!table.findFrom(c.position, index, found)) {
        c.haveWrite = false;
        return false;
    }
    c.writeIndex = index;
    c.write = found;
    c.haveWrite = true;
    if (positionAfter(found.start, c.position)) {
        c.position = found.start;
    }
    return true;
}

bool quilFramer::itemAt(cursor_t& c, streamQuilForm const& form) {
    if (m_cachedSeq == c.inBand) {
        return true;
    }
    uint64_t seq = c.inBand;
    if (!form.inBandItem(seq, m_cached)) {
        m_cachedSeq = UINT64_MAX;
        return false;
    }
    c.inBand = seq;
    m_cachedSeq = seq;
    return true;
}

void quilFramer::plan(streamRingBuffer const& ring, streamQuilForm const& form, uint32_t maxBytes,
                      plan_t& out) {
    out.clear();
    cursor_t c = m_at;
    out.seen = c.position;
    if (ringAvailable(ring.pos, c.position) > ringHeldLag(ring)) {
        out.lapped = true;
        return;
    }
    // Read after the write position: every item laid in before the bytes up to it is counted.
    out.inBandSeen = form.inBandCount();
    auto addPiece = [&out](unsigned char const* data, uint32_t n) {
        if (n == 0) {
            return;
        }
        iovec& last = out.pieces[out.pieceCount - (out.pieceCount != 0 ? 1 : 0)];
        if (out.pieceCount != 0 &&
            static_cast<unsigned char*>(last.iov_base) + last.iov_len == data && data >= out.own &&
            data < out.own + sizeof out.own) {
            last.iov_len += n; // listener bytes right behind listener bytes
        } else {
            out.pieces[out.pieceCount++] = iovec{const_cast<unsigned char*>(data), n};
        }
        out.bytes += n;
    };
    auto endMessage = [&out, &c](bool fromRing, uint32_t ringFrom) {
        plan_t::message_t& m = out.messages[out.messageCount++];
        m.end = out.bytes;
        m.after = c;
        m.fromRing = fromRing;
        m.ringFrom = ringFrom;
    };
    while (out.messageCount < maxMessages && out.pieceCount + 4 <= maxPieces) {
        if (c.inBand < out.inBandSeen && itemAt(c, form) &&
            !positionAfter(m_cached.position, c.position)) {
            uint32_t const n = static_cast<uint32_t>(m_cached.bytes->size());
            if ((m_cached.forms & m_form) == 0) {
                ++c.inBand;
                endMessage(false, 0);
                continue;
            }
            if (out.heldCount == maxHeld || (out.bytes != 0 && out.bytes + n > maxBytes)) {
                break;
            }
            out.held[out.heldCount++] = m_cached.bytes;
            out.pieces[out.pieceCount++] =
                iovec{const_cast<unsigned char*>(m_cached.bytes->data()), n};
            out.bytes += n;
            ++c.inBand;
            endMessage(false, 0);
            continue;
        }
        if (c.position == ring.pos) {
            out.caughtUp = true;
            break;
        }
        bool lapped = false;
        uint32_t const before = c.position;
        if (!holdWrite(c, form, lapped)) {
            if (lapped) {
                out.lapped = out.messageCount == 0;
                break;
            }
            c.position = ring.pos; // bytes without a record: nothing to frame
            endMessage(false, 0);
            continue;
        }
        if (c.position != before) {
            endMessage(false, 0); // the bytes before the oldest record are skipped
            continue;
        }
        quilWrite_t const& w = c.write;
        uint32_t const into = w.cap == 0 ? 0 : (c.position - w.start) % w.cap;
        if (w.cap == 0 || into != 0) {
            // A write of no message, or a position inside a message: on to the next boundary.
            uint32_t const left = w.end - c.position;
            c.position += w.cap == 0 ? left : std::min(left, w.cap - into);
            endMessage(false, 0);
            continue;
        }
        uint32_t const length = std::min<uint32_t>(w.end - c.position, w.cap);
        if (ringAvailable(ring.pos, c.position) < length) {
            out.caughtUp = true; // not whole yet
            break;
        }
        if (out.bytes != 0 && out.bytes + length + quilFrameOverhead > maxBytes) {
            break;
        }
        unsigned char* header = out.own + out.ownUsed;
        header[0] = quilSyncByte;
        header[1] = 0x00;
        putBigEndian16(w.type, header + 2);
        putBigEndian16(static_cast<uint16_t>(length), header + 4);
        out.ownUsed += quilFrameHeaderSize;
        addPiece(header, quilFrameHeaderSize);
        uint32_t const offset = c.position & ring.mask;
        uint32_t const first = std::min(length, ring.size - offset);
        addPiece(ring.data + offset, first);
        addPiece(ring.data, length - first);
        unsigned char* trailer = out.own + out.ownUsed++;
        *trailer = 0x00;
        addPiece(trailer, 1);
        c.position += length;
        endMessage(true, c.position - length);
    }
    if (out.caughtUp) {
        out.seen = ring.pos;
    }
}

uint32_t quilFramer::commit(plan_t const& plan, uint32_t sent) {
    unsigned k = 0;
    while (k < plan.messageCount && plan.messages[k].end <= sent) {
        ++k;
    }
    uint32_t cutEnd = sent;
    if (k < plan.messageCount && sent != 0 && (k == 0 ? 0u : plan.messages[k - 1].end) < sent) {
        cutEnd = plan.messages[k].end;
        ++k;
    }
    if (k != 0) {
        m_at = plan.messages[k - 1].after;
    }
    return cutEnd;
}

void quilFramer::copyRange(plan_t const& plan, uint32_t from, uint32_t to, unsigned char* dest) {
    uint32_t at = 0;
    for (unsigned i = 0; i < plan.pieceCount && at < to; ++i) {
        uint32_t const n = static_cast<uint32_t>(plan.pieces[i].iov_len);
        uint32_t const lo = std::max(at, from);
        uint32_t const hi = std::min(at + n, to);
        if (lo < hi) {
            ringCopyOut(dest,
                        static_cast<unsigned char const*>(plan.pieces[i].iov_base) + (lo - at),
                        hi - lo);
            dest += hi - lo;
        }
        at += n;
    }
}
