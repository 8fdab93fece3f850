// The Quillon form of a stream's kx1 ring: the write table's set-up, the in-band queue with its
// bounds and the metadata positioned in kx1 positions. Each lock is held only around its own
// members; no allocation happens under a lock but a deque's own growth.
#include "service/stream/streamQuilForm.h"

#include <utility>

namespace {

// The metadata positions are brought back into the ring's window each time the write position
// passes a multiple of this, well before any distance nears 2^31.
constexpr unsigned int metadataRefreshShift = 28;

bool positionAfter(uint32_t a, uint32_t b) {
    return a != b && static_cast<int32_t>(a - b) > 0;
}

} // namespace

void streamQuilForm::setUp(uint32_t ringSize) {
    m_ringSize = ringSize;
    uint32_t capacity = 2;
    while (capacity < quilWriteTable::capacityFor(ringSize)) {
        capacity *= 2;
    }
    m_writes.allocate(capacity);
}

// --- the writer ---

// Items the ring no longer holds go first, then the oldest beyond the bounds; the new one stays.
void streamQuilForm::addInBand(uint32_t p, uint8_t forms, std::vector<unsigned char> bytes) {
    inBandItem_t item;
    item.position = p;
    item.forms = forms;
    size_t const n = bytes.size();
    item.bytes = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
    stackLock guard(m_inBandLock);
    m_inBand.push_back(std::move(item));
    m_inBandBytes += n;
    while (m_inBand.size() > 1 &&
           (p - m_inBand.front().position > m_ringSize || m_inBand.size() > maxInBandItems ||
            m_inBandBytes > maxInBandBytes)) {
        m_inBandBytes -= m_inBand.front().bytes->size();
        m_inBand.pop_front();
        ++m_inBandFirst;
    }
    m_inBandCount.store(m_inBandFirst + m_inBand.size());
}

bool streamQuilForm::layInPendingMetadata(uint32_t p) {
    std::vector<unsigned char> messages20;
    std::vector<unsigned char> messages21;
    {
        stackLock guard(m_metadataLock);
        messages20.swap(m_meta20.pending);
        messages21.swap(m_meta21.pending);
    }
    bool const any = !messages20.empty() || !messages21.empty();
    if (!messages20.empty()) {
        addInBand(p, form20, std::move(messages20));
    }
    if (!messages21.empty()) {
        addInBand(p, form21, std::move(messages21));
    }
    return any;
}

// --- metadata ---

size_t streamQuilForm::addMetadata(uint8_t form, uint32_t p, std::vector<unsigned char> messages) {
    if (messages.empty()) {
        return 0;
    }
    size_t const bytes = messages.size();
    stackLock guard(m_metadataLock);
    metadataForm_t& m = metadataOf(form);
    m.pending = messages;
    return m.queue.place(p, std::move(messages), bytes, m_ringSize);
}

std::vector<unsigned char> streamQuilForm::metadataAt(uint8_t form, uint32_t position) const {
    stackLock guard(m_metadataLock);
    return metadataOf(form).queue.at(position);
}

bool streamQuilForm::metadataIs(uint8_t form, uint32_t position,
                                std::vector<unsigned char> const& value) const {
    stackLock guard(m_metadataLock);
    return metadataOf(form).queue.is(position, value);
}

void streamQuilForm::clearMetadata() {
    stackLock guard(m_metadataLock);
    for (metadataForm_t* m : {&m_meta20, &m_meta21}) {
        m->queue.clear();
        m->pending.clear();
    }
}

void streamQuilForm::refreshMetadataWindow(uint32_t pos) {
    uint32_t const mark = pos >> metadataRefreshShift;
    if (mark == m_refreshMark) {
        return;
    }
    m_refreshMark = mark;
    {
        stackLock guard(m_metadataLock);
        m_meta20.queue.refreshWindow(pos, m_ringSize);
        m_meta21.queue.refreshWindow(pos, m_ringSize);
    }
    // In-band items the ring no longer holds go too, however long no new one comes: no reader
    // needs them, and their bytes (up to maxInBandBytes) are let go.
    stackLock guard(m_inBandLock);
    while (!m_inBand.empty() && pos - m_inBand.front().position > m_ringSize) {
        m_inBandBytes -= m_inBand.front().bytes->size();
        m_inBand.pop_front();
        ++m_inBandFirst;
    }
}

// --- readers ---

bool streamQuilForm::inBandItem(uint64_t& seq, inBandItem_t& out) const {
    stackLock guard(m_inBandLock);
    if (seq < m_inBandFirst) {
        seq = m_inBandFirst;
    }
    if (seq - m_inBandFirst >= m_inBand.size()) {
        return false;
    }
    out = m_inBand[seq - m_inBandFirst];
    return true;
}

uint64_t streamQuilForm::firstInBandAfter(uint64_t seq, uint32_t p, bool atToo) const {
    stackLock guard(m_inBandLock);
    if (seq < m_inBandFirst) {
        seq = m_inBandFirst;
    }
    for (; seq - m_inBandFirst < m_inBand.size(); ++seq) {
        uint32_t const at = m_inBand[seq - m_inBandFirst].position;
        if (positionAfter(at, p) || (atToo && at == p)) {
            break;
        }
    }
    return seq;
}
