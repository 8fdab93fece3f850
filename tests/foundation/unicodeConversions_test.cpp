// Tests of the Unicode conversions: lenient UTF-8 decoding (overlong, surrogate and up to
// seven-byte forms), its exact error texts, the byte-order mark, UTF-16 with both byte
// orders and surrogate pairs, the encoders, validation, ISO-8859-1 and single-byte text.
// Inputs sit in buffers of their exact size so that a read past the end shows under ASan.
#include "foundation/uniString.h"

#include <gtest/gtest.h>

#include <vector>

using uniString::badUnicodeData;
using uniString::utf16;
using uniString::utf32;
using uniString::utf8;

namespace {

using Bytes = std::vector<unsigned char>;
using Units = std::vector<unsigned short>;
using Points = std::vector<unsigned int>;

// Goes through the iterator range so that zero bytes in a case reach the text under test.
utf8 toText(Bytes const& b) {
    return utf8(b.begin(), b.end());
}

Points toPoints(utf32 const& text) {
    return Points(text.begin(), text.end());
}

utf32 toUtf32(Points const& p) {
    return utf32(p.begin(), p.end());
}

// Decodes through the pointer form over a heap buffer of exactly the input's size.
Points decode(Bytes const& input, bool allowIncomplete) {
    std::vector<unsigned char> exact(input);
    // Spare capacity would let a read past the end land in memory the vector still owns, where it
    // could go unnoticed. For empty input data() may be null, so the decoder must also cope with a
    // null pointer of length 0.
    exact.shrink_to_fit();
    return toPoints(utf32(exact.data(), exact.size(), allowIncomplete));
}

std::string decodeError(Bytes const& input, bool allowIncomplete) {
    try {
        // The decoded points are dropped because the message alone matters. An exception of
        // another type is not caught and fails the test.
        decode(input, allowIncomplete);
    } catch (badUnicodeData const& e) {
        return e.what();
    }
    return "no error";
}

struct DecodeCase {
    Bytes input;
    Points expected;
};

TEST(unicodeConversions, decodesLenientUtf8) {
    // Each continuation byte adds six bits, whatever the lead byte: E0 80 AF gives 0x2F. The lead
    // byte FE carries no bits of its own, so its six followers supply 36 bits, of which 32 are
    // kept: FE 82 followed by five 80 bytes is 2 << 30, or 0x80000000. In the last row EF BB BE is
    // 0xFEFE, close to the mark 0xFEFF but kept.
    DecodeCase const cases[] = {
        {{}, {}},
        {{0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, {0x41, 0xE9, 0x20AC}},
        {{0x00, 0x7F}, {0x00, 0x7F}},
        {{0xC0, 0x80}, {0x0}},          // overlong NUL
        {{0xE0, 0x80, 0xAF}, {0x2F}},   // overlong slash
        {{0xED, 0xA0, 0x80}, {0xD800}}, // encoded surrogate
        {{0xF0, 0x9F, 0x98, 0x80}, {0x1F600}},
        {{0xF4, 0x90, 0x80, 0x80}, {0x110000}}, // above U+10FFFF
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, {0x200000}},
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, {0x4000000}},
        {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, {0x7FFFFFFF}},
        {{0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80}, {0x80000000}},
        {{0xFE, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, {0xFFFFFFFF}},
        {{0xFE, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, {0xFFFFFFFF}}, // top bits fall away
        {{0xEF, 0xBB, 0xBF, 0x41, 0xEF, 0xBB, 0xBF}, {0x41}},       // marks dropped anywhere
        {{0xEF, 0xBB, 0xBF}, {}},
        {{0xC1, 0x81, 0xEF, 0xBB, 0xBE}, {0x41, 0xFEFE}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(decode(c.input, false), c.expected) << ::testing::PrintToString(c.input);
        // All these sequences are complete, so the flag must make no difference.
        EXPECT_EQ(decode(c.input, true), c.expected) << ::testing::PrintToString(c.input);
        // Validation has to accept the same lenient forms as the decoder, overlong and surrogate
        // ones included.
        EXPECT_NO_THROW(toText(c.input).validateUTF8(false));
    }
}

struct ErrorCase {
    Bytes input;
    std::string what;
};

TEST(unicodeConversions, rejectsDamagedUtf8WithExactTexts) {
    // The position is that of the byte that breaks the sequence, not of its lead byte: E2 41 42
    // blames 41 at position 1. Code and position are both printed in hexadecimal without leading
    // zeros, which the row with 26 plain bytes shows: the bad byte at index 26 is reported at 1a.
    // Input that simply ends too early has a text of its own without a position.
    ErrorCase const cases[] = {
        {{0x80}, "Bad UTF-8 code (80) at position 0"},
        {{0x41, 0xFF}, "Bad UTF-8 code (ff) at position 1"},
        {{0xE2, 0x41, 0x42}, "Bad UTF-8 code (41) at position 1"},
        {{0xC3, 0xC3, 0xA9}, "Bad UTF-8 code (c3) at position 1"},
        {{0xBF, 0x41}, "Bad UTF-8 code (bf) at position 0"},
        {{0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "Bad UTF-8 code (0) at position 6"},
        {Bytes(26, 0x41), "no error"},
        {[] {
             Bytes b(26, 0x41);
             b.push_back(0x9A);
             return b;
         }(),
         "Bad UTF-8 code (9a) at position 1a"},
        {{0x41, 0xE2, 0x82}, "Bad UTF-8 data. Ending sequence is incomplete"},
        {{0xC3}, "Bad UTF-8 data. Ending sequence is incomplete"},
        {{0xFE, 0x82, 0x80, 0x80, 0x80, 0x80}, "Bad UTF-8 data. Ending sequence is incomplete"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(decodeError(c.input, false), c.what) << ::testing::PrintToString(c.input);
        // Set anew for each case, so a validation that does not throw is compared as "no error"
        // with the same expected text as the decoder.
        std::string validation = "no error";
        try {
            toText(c.input).validateUTF8(false);
        } catch (badUnicodeData const& e) {
            validation = e.what();
        }
        EXPECT_EQ(validation, c.what) << ::testing::PrintToString(c.input);
    }
}

TEST(unicodeConversions, incompleteEndingIsKeptWhenAllowed) {
    // The value is what the lead byte and the followers seen so far add up to, with no shift for
    // the missing ones. E2 82 gives (2 << 6) | 2 = 0x82, EF BB gives (0xF << 6) | 0x3B = 0x3FB,
    // and F0 alone gives 0, which is still appended as a code point.
    DecodeCase const cases[] = {
        {{0x41, 0xE2, 0x82}, {0x41, 0x82}}, // the bits gathered so far
        {{0x41, 0xC3}, {0x41, 0x03}},
        {{0xEF, 0xBB}, {0x3FB}},
        {{0xF0}, {0x0}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(decode(c.input, true), c.expected) << ::testing::PrintToString(c.input);
        EXPECT_NO_THROW(toText(c.input).validateUTF8(true));
    }
    // A stray or malformed byte is an error even when an incomplete ending is allowed.
    EXPECT_EQ(decodeError({0x80}, true), "Bad UTF-8 code (80) at position 0");
    EXPECT_EQ(decodeError({0xE2, 0x41}, true), "Bad UTF-8 code (41) at position 1");
    EXPECT_THROW(toText({0x41, 0xFF}).validateUTF8(true), badUnicodeData);
}

TEST(unicodeConversions, validationKeepsTheByteOrderMark) {
    // The mark alone and the empty text are both valid, although decoding either one yields no
    // code points.
    EXPECT_NO_THROW(toText({0xEF, 0xBB, 0xBF}).validateUTF8(false));
    EXPECT_NO_THROW(utf8().validateUTF8(false));
}

TEST(unicodeConversions, everySourceFormDecodesAlike) {
    // The bytes hold no zero, because the c_str() forms below stop at the first one and would then
    // disagree with the sized forms.
    Bytes const raw = {'a', 0xC3, 0xA9, 'z'};
    Points const expected = {'a', 0xE9, 'z'};
    std::string const asString(raw.begin(), raw.end());
    utf8 const asText = toText(raw);
    EXPECT_EQ(toPoints(utf32(asString.c_str(), false)), expected);
    EXPECT_EQ(toPoints(utf32(asText, false)), expected);
    EXPECT_EQ(toPoints(utf32(asString, false)), expected);
    // One target serves all the calls, so each of them must replace the earlier content. An append
    // would leave six points after the second call.
    utf32 target;
    target.fromUtf8(asString.c_str(), false);
    EXPECT_EQ(toPoints(target), expected);
    target.fromUtf8(asText, false);
    EXPECT_EQ(toPoints(target), expected);
    target.fromUtf8(asString, false);
    EXPECT_EQ(toPoints(target), expected);
    target.fromUtf8(raw.data(), raw.size(), false);
    EXPECT_EQ(toPoints(target), expected);
}

TEST(unicodeConversions, failedDecodeLeavesTargetUnchanged) {
    utf32 target(utf8("keep"), false);
    // The 'x' before the bad byte decodes well, so this fails if points are written to the target
    // before the whole input has been accepted.
    EXPECT_THROW(target.fromUtf8(toText({'x', 0x80}), false), badUnicodeData);
    EXPECT_EQ(target.toUtf8(false), utf8("keep"));
    // Here the error shows only at the end of the input, after all bytes have been read, and the
    // target must still hold its old text.
    EXPECT_THROW(target.fromUtf8(toText({'x', 0xC3}), false), badUnicodeData);
    EXPECT_EQ(target.toUtf8(false), utf8("keep"));
    // 0xDC00 is the second half of a surrogate pair with no first half before it. The zero ends
    // the text for the pointer form.
    unsigned short const lone[] = {'x', 0xDC00, 0};
    EXPECT_THROW(target.fromUtf16(lone, true, false), badUnicodeData);
    EXPECT_EQ(target.toUtf8(false), utf8("keep"));
}

// Every one- and two-byte input decodes or throws badUnicodeData, and validation agrees.
TEST(unicodeConversions, shortInputsNeverMisbehave) {
    for (unsigned first = 0; first < 256; ++first) {
        // 256 is no byte value: it stands for "no second byte", so the same loop also covers the
        // one-byte inputs.
        for (unsigned second = 0; second <= 256; ++second) {
            Bytes input = {static_cast<unsigned char>(first)};
            if (second < 256) {
                input.push_back(static_cast<unsigned char>(second));
            }
            for (bool allowIncomplete : {false, true}) {
                bool decoded = true;
                bool validated = true;
                // Just badUnicodeData counts as a refusal. Anything else thrown leaves the test
                // body and fails the test.
                try {
                    decode(input, allowIncomplete);
                } catch (badUnicodeData const&) {
                    decoded = false;
                }
                try {
                    toText(input).validateUTF8(allowIncomplete);
                } catch (badUnicodeData const&) {
                    validated = false;
                }
                // ASSERT stops at the first disagreement, since the loops run through 256 * 257 *
                // 2 = 131584 combinations and could flood the log.
                ASSERT_EQ(decoded, validated) << first << " " << second << " " << allowIncomplete;
            }
        }
    }
}

struct EncodeCase {
    unsigned int value;
    Bytes expected;
};

TEST(unicodeConversions, encodesEveryValueAndDecodesItBack) {
    // Apart from 0, the surrogate and 0x10FFFF, the values are the last of one encoded length and
    // the first of the next, such as 0x7FF (two bytes) and 0x800 (three). For 0x80 the lead byte
    // is 0xC0 | (0x80 >> 6) = C2 and the follower is 80. The surrogate 0xD800 is encoded like any
    // other three-byte value.
    EncodeCase const cases[] = {
        {0x0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0xC2, 0x80}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0xD800, {0xED, 0xA0, 0x80}},
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x10000, {0xF0, 0x90, 0x80, 0x80}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
        {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x80000000, {0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80}},
        {0xFFFFFFFF, {0xFE, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
    };
    for (auto const& c : cases) {
        utf32 const one = toUtf32({c.value});
        EXPECT_EQ(one.toUtf8(false), toText(c.expected)) << std::hex << c.value;
        // Decoding starts from the listed bytes, not from the encoder's result, so matching
        // mistakes in both directions cannot cancel out.
        EXPECT_EQ(decode(c.expected, false), Points{c.value}) << std::hex << c.value;
        std::string asString;
        one.toUtf8(asString, false);
        EXPECT_EQ(asString, toText(c.expected).hideAsString());
    }
}

TEST(unicodeConversions, byteOrderMarkLeadsWhenAsked) {
    // The mark is written even when there is no text to follow it.
    EXPECT_EQ(utf32().toUtf8(true), toText({0xEF, 0xBB, 0xBF}));
    utf8 out("old content");
    // The earlier content of out must be gone. The next call relies on the same rule, as "B" would
    // otherwise follow the first result.
    toUtf32({0x41, 0xE9}).toUtf8(out, true);
    EXPECT_EQ(out, toText({0xEF, 0xBB, 0xBF, 0x41, 0xC3, 0xA9}));
    toUtf32({0x42}).toUtf8(out, false);
    EXPECT_EQ(out, utf8("B"));
}

// Decodes through the pointer form over a heap buffer of exactly the input's size.
Points decode16(Units const& input, bool asStored, bool allowIncomplete) {
    // The same exact-size precaution as in decode, here counted in 16-bit units.
    Units exact(input);
    exact.shrink_to_fit();
    return toPoints(utf32(exact.data(), exact.size(), asStored, allowIncomplete));
}

std::string decode16Error(Units const& input, bool asStored, bool allowIncomplete) {
    try {
        decode16(input, asStored, allowIncomplete);
    } catch (badUnicodeData const& e) {
        return e.what();
    }
    return "no error";
}

struct Decode16Case {
    Units input;
    bool asStored;
    Points expected;
};

TEST(unicodeConversions, decodesUtf16InEitherByteOrder) {
    // With asStored false the two bytes of each unit are swapped first, so 0x4100 reads as 0x41. A
    // pair is joined as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 for D83D DE00. A mark switches
    // the order for the units after it, wherever it stands, and is itself dropped: in the row with
    // two marks 0x4200 is read swapped and 0x0043 is read as stored.
    Decode16Case const cases[] = {
        {{}, true, {}},
        {{0x0041, 0x00E9, 0xFFFF}, true, {0x41, 0xE9, 0xFFFF}},
        {{0x4100, 0xE900}, false, {0x41, 0xE9}},
        {{0xD83D, 0xDE00}, true, {0x1F600}},
        {{0x3DD8, 0x00DE}, false, {0x1F600}},
        {{0xDBFF, 0xDFFF}, true, {0x10FFFF}},
        {{0xFFFE, 0x4100}, true, {0x41}},  // a swapped mark switches the order
        {{0xFEFF, 0x0041}, false, {0x41}}, // a plain mark switches it back
        {{0x0041, 0xFFFE, 0x4200, 0xFEFF, 0x0043}, true, {0x41, 0x42, 0x43}},
        {{0xFEFF}, true, {}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(decode16(c.input, c.asStored, false), c.expected)
            << ::testing::PrintToString(c.input);
    }
}

struct Error16Case {
    Units input;
    bool asStored;
    bool allowIncomplete;
    std::string what;
};

TEST(unicodeConversions, rejectsDamagedUtf16WithExactTexts) {
    // The reported code is the unit after any swap, so a stored 0x00DC appears as dc00, and
    // positions count units, not bytes. A mark between the two halves of a pair is not skipped but
    // reported as the bad code. Allowing an incomplete ending helps just a first half that is the
    // very last unit.
    Error16Case const cases[] = {
        {{0xDC00}, true, false, "Bad UTF-16 code (dc00) at position 0"},
        {{0x00DC}, false, true, "Bad UTF-16 code (dc00) at position 0"},
        {{0xD800, 0x0041}, true, false, "Bad UTF-16 code (41) at position 1"},
        {{0x0041, 0xD800, 0xD800}, true, true, "Bad UTF-16 code (d800) at position 2"},
        {{0xD800, 0xFEFF}, true, true, "Bad UTF-16 code (feff) at position 1"},
        {{0xD800}, true, false, "Bad UTF-16 data. Ending sequence is incomplete"},
        {{0x0041, 0x00D8}, false, false, "Bad UTF-16 data. Ending sequence is incomplete"},
        {{0x0041, 0xD800}, true, true, "no error"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(decode16Error(c.input, c.asStored, c.allowIncomplete), c.what)
            << ::testing::PrintToString(c.input);
    }
    // Unlike the UTF-8 decoder, which keeps the bits gathered so far, a first half left over at
    // the end adds no code point.
    EXPECT_EQ(decode16({0xD800}, true, true), Points{});
    EXPECT_EQ(decode16({0x0041, 0xD800}, true, true), Points{0x41});
}

TEST(unicodeConversions, everyUtf16SourceFormDecodesAlike) {
    unsigned short const units[] = {0x0041, 0xD83D, 0xDE00, 0};
    Points const expected = {0x41, 0x1F600};
    EXPECT_EQ(toPoints(utf32(units, true, false)), expected);
    EXPECT_EQ(toPoints(utf32(utf16(units), true, false)), expected);
    utf32 target;
    target.fromUtf16(units, true, false);
    EXPECT_EQ(toPoints(target), expected);
    target.fromUtf16(utf16(units), true, false);
    EXPECT_EQ(toPoints(target), expected);
    // The explicit count of 1 ends the input before the pair, so neither the pair nor the
    // terminating zero is read.
    target.fromUtf16(units, 1, true, false);
    EXPECT_EQ(toPoints(target), Points{0x41});
}

TEST(unicodeConversions, encodesUtf16WithPairsAndByteOrder) {
    struct Case {
        Points input;
        bool leadingBOM;
        bool asStored;
        Units expected;
    };
    // 0x1F600 less 0x10000 is 0xF600: its upper ten bits 0x3D make D83D and its lower ten bits
    // 0x200 make DE00. For 0x110000 the difference is 0x100000, whose one set bit lies above those
    // twenty, so it encodes like 0x10000. A surrogate value such as 0xDC00 is written as a single
    // unit. The mark is swapped along with the text.
    Case const cases[] = {
        {{0x1F600}, false, true, {0xD83D, 0xDE00}},
        {{0x1F600}, false, false, {0x3DD8, 0x00DE}},
        {{0x41}, true, true, {0xFEFF, 0x0041}},
        {{0x41}, true, false, {0xFFFE, 0x4100}},
        {{0xDC00, 0xFFFF, 0x10000}, false, true, {0xDC00, 0xFFFF, 0xD800, 0xDC00}},
        {{0x110000}, false, true, {0xD800, 0xDC00}}, // bits above the twentieth are lost
        {{}, true, true, {0xFEFF}},
    };
    for (auto const& c : cases) {
        // Starting with three units of filler shows that toUtf16 replaces the content: the result
        // must match without them, even for empty input.
        utf16 out(utf16::base(3, 0x7777));
        toUtf32(c.input).toUtf16(out, c.leadingBOM, c.asStored);
        EXPECT_EQ(Units(out.begin(), out.end()), c.expected) << ::testing::PrintToString(c.input);
    }
}

TEST(unicodeConversions, utf16RoundTripsInBothOrders) {
    // 0xFFFF would be followed by the first value that needs a pair, 0x10000. That one and the
    // largest, 0x10FFFF, mark both ends of the pair range.
    Points const input = {0x41, 0xE9, 0xFFFD, 0x10000, 0x1F600, 0x10FFFF};
    for (bool asStored : {true, false}) {
        utf16 encoded;
        // The leading mark is requested so that the second check, which names the wrong order, can
        // still be read correctly.
        toUtf32(input).toUtf16(encoded, true, asStored);
        EXPECT_EQ(toPoints(utf32(encoded, asStored, false)), input);
        EXPECT_EQ(toPoints(utf32(encoded, !asStored, false)), input); // the mark decides
    }
}

TEST(unicodeConversions, latin1TakesEachByteAsACodePoint) {
    // The closing zero serves the pointer forms. The sized call passes 4 and so stops before it.
    unsigned char const raw[] = {0x41, 0xE9, 0xFF, 0x80, 0};
    // The old text shows that fromLatin1 replaces what was there, whereas appendLatin1 below adds
    // its four points to the three present.
    utf32 text(utf8("old"), false);
    text.fromLatin1(raw, 4);
    EXPECT_EQ(toPoints(text), (Points{0x41, 0xE9, 0xFF, 0x80}));
    text.fromLatin1(raw + 1);
    EXPECT_EQ(toPoints(text), (Points{0xE9, 0xFF, 0x80}));
    text.appendLatin1(raw);
    EXPECT_EQ(toPoints(text), (Points{0xE9, 0xFF, 0x80, 0x41, 0xE9, 0xFF, 0x80}));
    text.fromLatin1(std::string("a\0b", 3));
    EXPECT_EQ(toPoints(text), (Points{'a', 0, 'b'}));
    EXPECT_EQ(text.toUtf8(false), toText({'a', 0, 'b'}));
}

TEST(unicodeConversions, toAnsiFallsBackToRawBytes) {
    struct Case {
        Bytes input;
        bool keepHighBytes;
        std::string expected;
    };
    // Text that decodes is cut to the low byte of each code point: 0x20AC becomes AC, and 0x141
    // becomes 41, a plain 'A'. Text that does not decode is taken byte by byte as it stands. In
    // the rows with keepHighBytes false, the results above 0x7F are left out.
    Case const cases[] = {
        {{0xC3, 0xA9}, true, "\xE9"},
        {{0xC3, 0xA9}, false, ""},
        {{0xE2, 0x82, 0xAC}, true, "\xAC"},
        {{0xC5, 0x81}, true, "\x41"},
        {{0x41, 0xFF}, true, "\x41\xFF"},
        {{0x41, 0xFF}, false, "\x41"},
        {{0x41, 0xE2, 0x82}, true, "\x41\xE2\x82"}, // incomplete: raw bytes
        {{0x41, 0xE2, 0x82}, false, "\x41"},
        {{0xEF, 0xBB, 0xBF, 0x41}, true, "\x41"},
        {{}, true, ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(toText(c.input).toANSI(c.keepHighBytes), c.expected)
            << ::testing::PrintToString(c.input) << " " << c.keepHighBytes;
    }
}

} // namespace
