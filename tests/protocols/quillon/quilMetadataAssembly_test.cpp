// Quillon metadata documents put back together from their pieces: any order, resets by a new
// span or a repeated piece, malformed headers dropped, independent (type, id) pairs, and the
// table's bound against an encoder that never completes a document.
#include "protocols/quillon/quilMetadataAssembly.h"

#include "service/stream/quilMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using outcome = quilMetadataAssembly::outcome_t;

// Lays out the six-byte header as id, span and index, big-endian at offsets 0, 2 and 4, with the
// data behind it. Nothing is checked here, so the tests can also build pieces the table must
// refuse, such as span 0 or an index above the span.
std::vector<unsigned char> piece(uint16_t id, uint16_t span, uint16_t index,
                                 const std::string& data) {
    std::vector<unsigned char> p(6);
    putBigEndian16(id, p.data());
    putBigEndian16(span, p.data() + 2);
    putBigEndian16(index, p.data() + 4);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

quilMetadataAssembly::result_t add(quilMetadataAssembly& table, uint16_t type,
                                   const std::vector<unsigned char>& p) {
    return table.add(type, p.data(), p.size());
}

std::string documentOf(const quilMetadataAssembly::result_t& r) {
    return std::string(r.document.begin(), r.document.end());
}

TEST(quilMetadataAssembly, keysJoinTypeAndId) {
    // The type fills the upper 16 bits and the id the lower 16, so the same id under two types
    // gives two different keys.
    EXPECT_EQ(quilMetadataAssembly::makeAssemblyTableIndex(0x3902, 0x0007), 0x39020007u);
}

TEST(quilMetadataAssembly, aSingleSpanDocumentIsCompleteAtOnce) {
    quilMetadataAssembly table;
    const auto r = add(table, 0x3902, piece(1, 1, 1, "<m/>"));
    EXPECT_EQ(r.outcome, outcome::complete);
    EXPECT_EQ(documentOf(r), "<m/>");
    // A document that is complete leaves no entry behind, so it takes no room from the incomplete
    // ones.
    EXPECT_EQ(table.size(), 0u);
}

TEST(quilMetadataAssembly, piecesTwoOneThreeAreJoinedInIndexOrder) {
    quilMetadataAssembly table;
    EXPECT_EQ(add(table, 0x3902, piece(5, 3, 2, "BB")).outcome, outcome::incomplete);
    EXPECT_EQ(add(table, 0x3902, piece(5, 3, 1, "A")).outcome, outcome::incomplete);
    const auto r = add(table, 0x3902, piece(5, 3, 3, "CCC"));
    EXPECT_EQ(r.outcome, outcome::complete);
    EXPECT_EQ(r.id, 5);
    EXPECT_EQ(r.span, 3);
    EXPECT_EQ(documentOf(r), "ABBCCC");
}

TEST(quilMetadataAssembly, aRepeatedPieceStartsTheDocumentOver) {
    quilMetadataAssembly table;
    // Pieces 1 and 2 are both held when piece 1 comes again. The repeat discards both and keeps
    // its own data, so piece 3 completes nothing, and piece 2 then gives new1 + b + c with no
    // trace of old2.
    add(table, 0x3902, piece(1, 3, 1, "old1"));
    add(table, 0x3902, piece(1, 3, 2, "old2"));
    EXPECT_EQ(add(table, 0x3902, piece(1, 3, 1, "new1")).outcome, outcome::incomplete);
    EXPECT_EQ(add(table, 0x3902, piece(1, 3, 3, "c")).outcome, outcome::incomplete)
        << "piece 2 is needed again";
    const auto r = add(table, 0x3902, piece(1, 3, 2, "b"));
    EXPECT_EQ(documentOf(r), "new1bc");
}

TEST(quilMetadataAssembly, aNewSpanResetsTheDocument) {
    quilMetadataAssembly table;
    add(table, 0x3902, piece(1, 3, 1, "x"));
    add(table, 0x3902, piece(1, 3, 2, "y"));
    // The span goes from 3 to 4 under the same type and id. The held x and y are dropped, and this
    // piece is the first of a new document that needs four.
    add(table, 0x3902, piece(1, 4, 1, "a"));
    add(table, 0x3902, piece(1, 4, 2, "b"));
    add(table, 0x3902, piece(1, 4, 3, "c"));
    EXPECT_EQ(documentOf(add(table, 0x3902, piece(1, 4, 4, "d"))), "abcd");
}

TEST(quilMetadataAssembly, malformedPiecesAreDroppedAndLeaveTheTable) {
    quilMetadataAssembly table;
    add(table, 0x3902, piece(9, 2, 1, "keep"));
    // Each piece breaks one rule: span 0, a span above 32, index 0 (indexes count from 1), and
    // index 3 of a span of 2. The header is still readable, so the result carries id 1.
    const std::vector<std::vector<unsigned char>> bad = {piece(1, 0, 1, ""), piece(1, 33, 1, ""),
                                                         piece(1, 2, 0, ""), piece(1, 2, 3, "")};
    for (const auto& p : bad) {
        const auto r = add(table, 0x3902, p);
        EXPECT_EQ(r.outcome, outcome::badHeader);
        EXPECT_EQ(r.id, 1);
    }
    // One byte short of the header, so there is no full id, span and index to judge.
    const std::vector<unsigned char> five(5, 0);
    EXPECT_EQ(add(table, 0x3902, five).outcome, outcome::tooSmall);
    // The one entry is document 9 from the start of the test; the five refused pieces neither
    // added to the table nor disturbed it.
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(documentOf(add(table, 0x3902, piece(9, 2, 2, "!"))), "keep!");
}

TEST(quilMetadataAssembly, aPieceOfJustItsHeaderIsValidAndEmpty) {
    quilMetadataAssembly table;
    const auto r = add(table, 0x3902, piece(1, 1, 1, ""));
    EXPECT_EQ(r.outcome, outcome::complete);
    EXPECT_TRUE(r.document.empty());
}

TEST(quilMetadataAssembly, typesAndIdsAssembleIndependently) {
    quilMetadataAssembly table;
    add(table, 0x3902, piece(1, 2, 1, "a"));
    add(table, 0x3902, piece(2, 2, 1, "b"));
    // Id 1 is already in use under 0x3902, yet this is a third document, because the type is part
    // of the key.
    add(table, 0x3901, piece(1, 2, 1, "c"));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(documentOf(add(table, 0x3901, piece(1, 2, 2, "C"))), "cC");
    EXPECT_EQ(documentOf(add(table, 0x3902, piece(2, 2, 2, "B"))), "bB");
    EXPECT_EQ(documentOf(add(table, 0x3902, piece(1, 2, 2, "A"))), "aA");
}

TEST(quilMetadataAssembly, holdsAtMostItsBoundOfIncompleteDocumentsDroppingTheOldest) {
    quilMetadataAssembly table;
    add(table, 0x3902, piece(0, 2, 1, "first"));
    bool dropped = false;
    // The ids differ on each pass and the types cycle through 0x3000 to 0x3006, so each piece
    // opens a new document. Each wants 32 pieces and gets one, so none completes and the table can
    // stay within its bound only by dropping entries.
    for (uint16_t id = 1; id < 10000; ++id) {
        const auto r = add(table, static_cast<uint16_t>(0x3000 + id % 7), piece(id, 32, 1, "x"));
        dropped = dropped || r.droppedOldest;
        ASSERT_LE(table.size(), quilMetadataAssembly::maxIncompleteDocuments);
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(table.size(), quilMetadataAssembly::maxIncompleteDocuments);
    // Had document 0 survived, this piece would have completed it as "first!". Its first piece is
    // gone, so the second one begins a new incomplete document instead.
    EXPECT_EQ(add(table, 0x3902, piece(0, 2, 2, "!")).outcome, outcome::incomplete)
        << "the oldest document went first";
}

TEST(quilMetadataAssembly, aFullTableStillCompletesTheDocumentsItHolds) {
    quilMetadataAssembly table;
    // Fills the table exactly to its bound with documents that lack their second piece.
    for (uint16_t id = 0; id < quilMetadataAssembly::maxIncompleteDocuments; ++id) {
        add(table, 0x3902, piece(id, 2, 1, "a"));
    }
    // Document 10 already has its entry, so its last piece needs no new room and must not push
    // another document out.
    const auto r = add(table, 0x3902, piece(10, 2, 2, "b"));
    EXPECT_FALSE(r.droppedOldest);
    EXPECT_EQ(documentOf(r), "ab");
}

TEST(quilMetadataAssembly, clearDropsEverything) {
    quilMetadataAssembly table;
    add(table, 0x3902, piece(1, 2, 1, "a"));
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    // With piece 1 cleared, piece 2 stands alone and cannot complete the span of 2.
    EXPECT_EQ(add(table, 0x3902, piece(1, 2, 2, "b")).outcome, outcome::incomplete);
}

} // namespace
