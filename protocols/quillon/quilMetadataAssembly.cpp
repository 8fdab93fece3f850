// Assembly of Quillon metadata pieces; the owning connection's network thread.
#include "protocols/quillon/quilMetadataAssembly.h"

#include "service/stream/quilMessage.h"

#include <algorithm>

void quilMetadataAssembly::metadataFragmentEntry_t::clear() {
    received = false;
    data.clear();
}

void quilMetadataAssembly::metadataEntry_t::clear() {
    for (metadataFragmentEntry_t& fragment : fragments) {
        fragment.clear();
    }
    count = 0;
}

unsigned int quilMetadataAssembly::makeAssemblyTableIndex(unsigned short type, unsigned short id) {
    // Both halves are 16 bits wide, so different pairs cannot share a key: type 0x3902 with id 5
    // gives 0x39020005.
    return (static_cast<unsigned int>(type) << 16) | id;
}

void quilMetadataAssembly::clear() {
    m_table.clear();
}

quilMetadataAssembly::metadataEntry_t& quilMetadataAssembly::entryFor(unsigned int key,
                                                                      bool& droppedOldest) {
    const auto found = m_table.find(key);
    if (found != m_table.end()) {
        return found->second;
    }
    // Room is made before the new entry is inserted, so the newcomer can never be the one dropped.
    // Documents already in the table returned above and cause no drop.
    if (m_table.size() >= maxIncompleteDocuments) {
        const auto oldest =
            std::min_element(m_table.begin(), m_table.end(), [](const auto& a, const auto& b) {
                return a.second.begun < b.second.begun;
            });
        m_table.erase(oldest);
        droppedOldest = true;
    }
    metadataEntry_t& entry = m_table[key];
    // The number is set at creation only; later pieces, or a restart of the document, do not make
    // it younger.
    entry.begun = m_nextBegun++;
    return entry;
}

quilMetadataAssembly::result_t
quilMetadataAssembly::add(uint16_t type, const unsigned char* payload, size_t length) {
    result_t result;
    if (length < quilMetadataPieceHeader) {
        result.outcome = outcome_t::tooSmall;
        return result;
    }
    // The fields are filled in before the range check so that the caller can log the values of a
    // refused piece.
    result.id = getBigEndian16(payload);
    result.span = getBigEndian16(payload + 2);
    result.index = getBigEndian16(payload + 4);
    // This check must precede the table access: index - 1 selects one of the 32 slots below, and a
    // refused piece must not create an entry or push out another document.
    if (result.span < 1 || result.span > maxPieces || result.index < 1 ||
        result.index > result.span) {
        result.outcome = outcome_t::badHeader;
        return result;
    }

    const unsigned int key = makeAssemblyTableIndex(type, result.id);
    metadataEntry_t& entry = entryFor(key, result.droppedOldest);
    // A new entry has span 0 and always passes through here. For an existing one, a different span
    // means the sender reused the id for another document, so the old pieces must not be mixed in.
    if (entry.span != result.span) {
        entry.clear();
    }
    entry.span = result.span;
    metadataFragmentEntry_t& slot = entry.fragments[result.index - 1];
    // With pieces 1 and 2 of 3 present, a second piece 2 empties all slots and is then filed as
    // the first, leaving count at 1; piece 1 is needed again.
    if (slot.received) {
        entry.clear(); // a repeated piece starts the document over
    }
    slot.received = true;
    // A payload of just the header stores empty data, yet the piece still counts as received.
    slot.data.assign(payload + quilMetadataPieceHeader, payload + length);
    ++entry.count;
    // Repeats reset the count, so it equals the number of filled slots, and reaching span means
    // none is missing.
    if (entry.count != entry.span) {
        result.outcome = outcome_t::incomplete;
        return result;
    }

    for (size_t i = 0; i < entry.span; ++i) {
        const std::vector<unsigned char>& data = entry.fragments[i].data;
        result.document.insert(result.document.end(), data.begin(), data.end());
    }
    // Erasing ends the life of entry and slot, so it has to wait until the data are copied into
    // the result.
    m_table.erase(key);
    result.outcome = outcome_t::complete;
    return result;
}
