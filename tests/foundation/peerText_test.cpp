// The log form of a peer's text: control bytes shown as "?", the length cut without splitting a
// UTF-8 sequence.
#include "foundation/peerText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs forLog() over texts from plain words to broken UTF-8 and compares the quoted form, first
// with a given limit and then with the built-in one. A control byte is replaced by a single "?",
// so replacing does not change the length.
TEST(peerText, controlBytesAreShownAndTheLengthIsCutWholeCharactersOnly) {
    const struct {
        const char* name;
        std::string text;
        size_t maxBytes;
        std::string quoted;
    } rows[] = {
        {"plain text", "Artist - Title", 64, "Artist - Title"},
        {"a line feed cannot start a forged line", "a\n2024-01-01 00:00:00\tI\tmsg:x", 64,
         "a?2024-01-01 00:00:00?I?msg:x"},
        {"escape, carriage return, NUL and DEL", std::string("\x1b[31m\r\0\x7f", 8), 64,
         "?[31m???"},
        {"bytes of 0x80 and above stay", "caf\xc3\xa9", 64, "caf\xc3\xa9"},
        {"cut after a whole two-byte sequence", "ab\xc3\xa9z", 4, "ab\xc3\xa9"},
        {"cut inside a two-byte sequence", "abc\xc3\xa9", 4, "abc"},
        {"cut inside a four-byte sequence", "a\xf0\x9f\x8e\xb5", 3, "a"},
        {"stray continuation bytes are cut where asked", "a\x80\x80\x80\x80\x80", 4,
         "a\x80\x80\x80"},
        {"nothing left", "abc", 0, ""},
    };
    // In "abc" plus C3 A9 a cut at 4 would leave C3 alone, so it moves back to 3. Stray
    // continuation bytes have no first byte to move back to, so four bytes stay.
    for (const auto& row : rows) {
        EXPECT_EQ(peerText::forLog(row.text, row.maxBytes).hideAsString(), row.quoted) << row.name;
    }
}

TEST(peerText, aLongTextIsCutAtTheLongestQuote) {
    const std::string document(20000, 'd');
    EXPECT_EQ(peerText::forLog(document).size(), peerText::longestQuote);
    // A text of exactly the limit must not lose a byte.
    EXPECT_EQ(peerText::forLog(std::string(peerText::longestQuote, 'd')).size(),
              peerText::longestQuote);
}

} // namespace
