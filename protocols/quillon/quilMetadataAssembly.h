// quilMetadataAssembly: Quillon metadata documents put back together from their pieces. A source
// sends each document as up to 32 messages of one metadata type (0x3000-0x4FFF), every payload
// opening with a 6-byte piece header:
//   id (16 bits BE) | span: pieces in all, 1-32 (16 bits BE) | index of this piece, 1-span | data
// Pieces may come in any order; a document is complete when all span pieces of its (type, id)
// pair are there, and its data are joined in index order.
//
// The table holds at most maxIncompleteDocuments documents still missing pieces: a new one
// beyond that drops the one begun longest ago, so an encoder sending ever new ids cannot grow it.
// Owned by one connection and used on its network thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class quilMetadataAssembly {
public:
    static constexpr size_t maxPieces = 32;
    static constexpr size_t maxIncompleteDocuments = 64;

    // One piece slot.
    struct metadataFragmentEntry_t {
        std::vector<unsigned char> data;
        bool received = false;

        void clear();
    };

    // One document being assembled; slot i holds the piece with index i + 1.
    struct metadataEntry_t {
        uint16_t span = 0;
        uint16_t count = 0; // distinct pieces received so far
        metadataFragmentEntry_t fragments[maxPieces];
        uint64_t begun = 0; // order of creation, for dropping the oldest

        // Empties the slots and the count; the span stays.
        void clear();
    };

    // The table key of a (type, id) pair: (type << 16) | id.
    static unsigned int makeAssemblyTableIndex(unsigned short type, unsigned short id);

    enum class outcome_t {
        tooSmall,   // a payload of 5 bytes or less: dropped
        badHeader,  // span or index out of range: dropped, the table unchanged
        incomplete, // kept, more pieces needed
        complete,   // document holds the joined data; the entry is gone
    };

    struct result_t {
        outcome_t outcome = outcome_t::tooSmall;
        uint16_t id = 0;
        uint16_t span = 0;
        uint16_t index = 0;
        bool droppedOldest = false; // the table was full, the oldest document went
        std::vector<unsigned char> document;
    };

    // Files one piece (the whole payload, header included) of the given type.
    result_t add(uint16_t type, const unsigned char* payload, size_t length);

    void clear();
    size_t size() const { return m_table.size(); }

private:
    metadataEntry_t& entryFor(unsigned int key, bool& droppedOldest);

    std::map<unsigned int, metadataEntry_t> m_table;
    uint64_t m_nextBegun = 0;
};
