// Tests of the ID3v2 payload decoder, the record fillers and the XML writers, on small
// hand-made frames of every text encoding and on truncated frames (each payload is a vector
// of exactly its bytes, so the address sanitizer catches any read past it).
#include "metadata/ID3V2.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<unsigned char>;
using strings_t = std::vector<std::string>;

// Flattens a decoded list into ordinary strings, so that a test can state the whole expected list
// as literals and see both sides printed when they differ.
strings_t plain(ID3V2::textList_t const& list) {
    strings_t result;
    for (auto const& text : list) {
        result.push_back(text.hideAsString());
    }
    return result;
}

// The reverse of plain: builds the list a record filler takes, so the filler tests can start from
// chosen strings without going through a payload and the decoder.
ID3V2::textList_t texts(strings_t const& list) {
    ID3V2::textList_t result;
    for (auto const& text : list) {
        result.push_back(uniString::utf8(text));
    }
    return result;
}

// Copies the characters alone, with no terminator. A frame that needs one must give it in the next
// part, as the picture frame does after its MIME type.
bytes_t ascii(std::string const& text) {
    return bytes_t(text.begin(), text.end());
}

// Joins the parts in order and adds nothing between them, so terminators and single-byte fields
// have to be written out by the caller.
bytes_t cat(std::initializer_list<bytes_t> parts) {
    bytes_t result;
    for (auto const& part : parts) {
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

// One row of the decoder table. A null error means that decoding must succeed and give exactly the
// expected strings; otherwise only the error text is compared and expected is left empty.
struct decodeCase {
    char const* what;
    // Only an e in the format takes an encoding byte from the front. Rows without it, such as "c
    // c" or "y", start straight with data.
    bytes_t payload;
    // One letter per field, read left to right. In the rows below, c gives a byte in decimal, y a
    // big-endian counter, l three bytes of language and b the remaining bytes in base64.
    char const* format;
    strings_t expected;
    char const* error; // expected what(), or null
};

// Lets gtest name a failing row by its label. Without this operator it would fall back to dumping
// the raw bytes of the struct. It has to stay in the namespace of decodeCase to be found.
std::ostream& operator<<(std::ostream& os, decodeCase const& c) {
    return os << c.what;
}

class decode : public ::testing::TestWithParam<decodeCase> {};

// Runs one row through toStringList. The two outcomes are kept apart, so an exception in a row
// that should succeed is not caught here and fails the test by itself.
TEST_P(decode, givesStringsOrExactError) {
    decodeCase const& c = GetParam();
    if (c.error == nullptr) {
        EXPECT_EQ(plain(ID3V2::toStringList(c.payload, c.format)), c.expected);
        return;
    }
    try {
        ID3V2::toStringList(c.payload, c.format);
        // Reached only when nothing was thrown. By default FAIL records the failure and returns,
        // so the handler below does not see it.
        FAIL() << "no error";
    } catch (std::runtime_error const& e) {
        // what() is wrapped in a std::string so that the characters are compared; two plain char
        // pointers would be compared by address.
        EXPECT_EQ(std::string(e.what()), c.error);
    }
}

// The surrogate pair row holds the units D83D and DE00, which combine to U+1F600, or F0 9F 98 80
// in UTF-8. The nine-byte counter gives 2 because its leading 01 lies above the low 64 bits. A
// language with a byte such as 01 in it becomes an empty string: it stays when "x" follows and
// goes when it is last. In "c l" the c takes the first byte, so l finds two bytes instead of three
// and reports an error, while an item that finds no bytes left at all adds nothing, as in the last
// row.
INSTANTIATE_TEST_SUITE_P(
    table, decode,
    ::testing::Values(
        decodeCase{"empty payload", {}, "es", {}, nullptr},
        decodeCase{"empty format", {0x00, 0x41}, "", {}, nullptr},
        // ISO-8859-1: bytes become code points, written as UTF-8.
        decodeCase{"latin1", {0x00, 0x41, 0x42, 0x00}, "es", {"AB"}, nullptr},
        decodeCase{"latin1 high byte", {0x00, 0xE9, 0x00}, "es", {"\xC3\xA9"}, nullptr},
        decodeCase{"latin1 unterminated", {0x00, 0x41, 0x42}, "es", {"AB"}, nullptr},
        // UTF-16: little-endian without a mark, the mark switching either way.
        decodeCase{
            "utf16 LE with mark", {0x01, 0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00}, "es", {"A"}, nullptr},
        decodeCase{
            "utf16 BE mark under encoding 1", {0x01, 0xFE, 0xFF, 0x00, 0x41}, "es", {"A"}, nullptr},
        decodeCase{"utf16 no mark is LE", {0x01, 0x41, 0x00}, "es", {"A"}, nullptr},
        decodeCase{"utf16BE no terminator", {0x02, 0x00, 0x41}, "es", {"A"}, nullptr},
        decodeCase{"utf16BE e acute", {0x02, 0x00, 0xE9, 0x00, 0x00}, "es", {"\xC3\xA9"}, nullptr},
        decodeCase{"utf16 surrogate pair",
                   {0x01, 0x3D, 0xD8, 0x00, 0xDE},
                   "es",
                   {"\xF0\x9F\x98\x80"},
                   nullptr},
        decodeCase{"utf16 two strings",
                   {0x01, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00},
                   "ess",
                   {"A", "B"},
                   nullptr},
        // UTF-8 text is decoded and written again.
        decodeCase{"utf8", {0x03, 0xC3, 0xA9, 0x00, 0x41}, "ess", {"\xC3\xA9", "A"}, nullptr},
        decodeCase{"unknown encoding", {0x04, 0x41}, "es", {}, "unknown encoding 4"},
        // Empty strings at the end go, those between others stay.
        decodeCase{"trailing empties", {0x00, 0x41, 0x00, 0x00, 0x00}, "esss", {"A"}, nullptr},
        decodeCase{
            "inner empty", {0x00, 0x41, 0x00, 0x00, 0x42, 0x00}, "esss", {"A", "", "B"}, nullptr},
        // u reads ISO-8859-1 whatever the current encoding.
        decodeCase{
            "u ignores encoding", {0x01, 0x41, 0x00, 0x42, 0x00}, "eus", {"A", "B"}, nullptr},
        decodeCase{"language", {0x00, 'e', 'n', 'g', 'x', 0x00}, "els", {"eng", "x"}, nullptr},
        decodeCase{"bad language", {0x00, 'e', 0x01, 'g', 'x', 0x00}, "els", {"", "x"}, nullptr},
        decodeCase{"bad language at end", {0x00, 0x65, 0x6E}, "c l", {}, "not enough data"},
        decodeCase{"language dropped at end", {0x00, 0x65, 0x6E}, "l", {}, nullptr},
        decodeCase{"byte value", {0xFF, 0x07}, "c c", {"255", "7"}, nullptr},
        decodeCase{"counter", {0x00, 0x00, 0x01, 0x00}, "y", {"256"}, nullptr},
        decodeCase{"counter of nine bytes", {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02}, "y", {"2"}, nullptr},
        decodeCase{"base64 ends decoding", {0x4D, 0x61, 0x6E}, "bs", {"TWFu"}, nullptr},
        // + repeats the item before it until the bytes run out.
        decodeCase{"repeat strings",
                   {0x00, 0x41, 0x00, 0x42, 0x00, 0x43, 0x00},
                   "es+",
                   {"A", "B", "C"},
                   nullptr},
        decodeCase{
            "repeat with blanks", {0x00, 0x41, 0x00, 0x42, 0x00}, "es + +", {"A", "B"}, nullptr},
        decodeCase{"repeat utf16 with marks",
                   {0x01, 0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0x00, 0x42},
                   "es+",
                   {"A", "B"},
                   nullptr},
        decodeCase{"repeat of nothing ends", {0x41}, "+x+", {}, nullptr},
        // Truncated frames: decoding stops at the bytes present or reports the damage.
        decodeCase{"utf16 odd byte", {0x01, 0x41}, "es", {}, nullptr},
        decodeCase{"utf16 cut in a unit", {0x01, 0x41, 0x00, 0x42}, "es", {"A"}, nullptr},
        decodeCase{"utf16 cut in a pair",
                   {0x01, 0x3D, 0xD8},
                   "es",
                   {},
                   "Bad UTF-16 data. Ending sequence is incomplete"},
        decodeCase{"utf16 lone low surrogate",
                   {0x01, 0x00, 0xDC},
                   "es",
                   {},
                   "Bad UTF-16 code (dc00) at position 0"},
        decodeCase{"utf8 cut in a sequence",
                   {0x03, 0x41, 0xE2, 0x82},
                   "es",
                   {},
                   "Bad UTF-8 data. Ending sequence is incomplete"},
        decodeCase{
            "utf8 stray continuation", {0x03, 0x80}, "es", {}, "Bad UTF-8 code (80) at position 0"},
        decodeCase{"items after the end", {0x00, 0x41}, "essscly", {"A"}, nullptr}));

// A picture frame (encoding, MIME type, picture type, description, data) through all steps.
TEST(ID3V2, pictureFrameToXml) {
    // Encoding 0, the MIME type and its terminator, picture type 3, the description and its
    // terminator, then four data bytes that run to the end without a terminator.
    bytes_t const payload = cat({{0x00},
                                 ascii("image/png"),
                                 {0x00, 0x03},
                                 ascii("cover & co"),
                                 {0x00, 0x89, 0x50, 0x4E, 0x47}});
    // The letters follow the payload: e takes the encoding, u the MIME type, c the type byte as
    // "3", s the description and b the rest. Four data bytes make eight base64 characters, the
    // last two being padding.
    ID3V2::textList_t const fields = ID3V2::toStringList(payload, "eucsb");
    EXPECT_EQ(plain(fields), (strings_t{"image/png", "3", "cover & co", "iVBORw=="}));
    ID3V2::picture_t picture;
    // The filler goes by position in the list, so the order of the format letters decides which
    // string lands in which field.
    ID3V2::fromStringList(fields, picture);
    // The description is written as the id attribute with its ampersand escaped, and the base64
    // text becomes the element's content.
    EXPECT_EQ(ID3V2::toXML("APIC", picture),
              "<APIC mime=\"image/png\" id=\"cover &amp; co\" type=\"3\">iVBORw==</APIC>");
    EXPECT_EQ(ID3V2::valueText(picture), "iVBORw==");
}

// A comment frame in UTF-16 with a mark: language, description, text.
TEST(ID3V2, commentFrameInUtf16ToXml) {
    // The language is three single bytes even under encoding 1. Each UTF-16 string then brings its
    // own byte order mark; the description ends with a two-byte zero, and the text simply ends
    // with the payload.
    bytes_t const payload = {0x01, 'e',  'n',  'g', 0xFF, 0xFE, 'd', 0,   0,
                             0,    0xFF, 0xFE, '<', 0,    'b',  0,   '>', 0};
    ID3V2::textList_t const fields = ID3V2::toStringList(payload, "elss");
    // An ASSERT, since the filler needs all three strings and the XML check would tell nothing new
    // if the list were already wrong.
    ASSERT_EQ(plain(fields), (strings_t{"eng", "d", "<b>"}));
    ID3V2::languageText_t comment;
    ID3V2::fromStringList(fields, comment);
    EXPECT_EQ(ID3V2::toXML("COMM", comment), "<COMM language=\"eng\" id=\"d\">&lt;b&gt;</COMM>");
}

// Covers the three possible remainders of a length divided by three: one byte left over gives two
// padding signs, two give one, none gives none. FF FE splits into the six-bit values 63, 63 and
// 56, hence "//4=".
TEST(ID3V2, base64Encode) {
    struct {
        std::string bytes;
        std::string expected;
    } const cases[] = {
        {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"\xFF\xFE", "//4="},
    };
    for (auto const& c : cases) {
        // Starts with text in the output to show that base64Encode appends to the string and does
        // not clear it.
        std::string out = "x";
        ID3V2::base64Encode(c.bytes.data(), c.bytes.size(), out);
        EXPECT_EQ(out, "x" + c.expected) << c.bytes;
    }
}

// A single text takes the first string of the list and keeps its old value when the list is empty,
// while a text list takes them all. The writers differ on empty input too: a list without entries
// gives no element, but an empty single text still gives an empty one.
TEST(ID3V2, fillsPlainTextAndLists) {
    uniString::utf8 text("old");
    ID3V2::fromStringList({}, text);
    EXPECT_EQ(text, "old");
    ID3V2::fromStringList(texts({"a", "b"}), text);
    EXPECT_EQ(text, "a");

    ID3V2::textList_t list;
    ID3V2::fromStringList(texts({"a", "b"}), list);
    // The short value of a list is its first entry only, whereas toXML writes one element per
    // entry.
    EXPECT_EQ(ID3V2::valueText(list), "a");
    EXPECT_EQ(ID3V2::toXML("TPE1", list), "<TPE1>a</TPE1><TPE1>b</TPE1>");
    EXPECT_EQ(ID3V2::toXML("TPE1", ID3V2::textList_t()), "");
    EXPECT_EQ(ID3V2::valueText(ID3V2::textList_t()), "");
    EXPECT_EQ(ID3V2::toXML("TIT2", uniString::utf8()), "<TIT2></TIT2>");
}

// The string is split at the slash, so "3/12" gives number 3 and total 12. A string without a
// slash sets the number only, and the total attribute is then left out of the XML.
TEST(ID3V2, fillsNumberWithTotal) {
    ID3V2::numberWithTotal_t track;
    ID3V2::fromStringList(texts({"3/12"}), track);
    EXPECT_EQ(track.number, "3");
    EXPECT_EQ(track.total, "12");
    EXPECT_EQ(ID3V2::toXML("TRCK", track), "<TRCK total=\"12\">3</TRCK>");
    // Empty pieces are dropped: "/12" gives the number 12 and keeps the total.
    track.total = "kept";
    ID3V2::fromStringList(texts({"/12"}), track);
    EXPECT_EQ(track.number, "12");
    EXPECT_EQ(track.total, "kept");
    ID3V2::numberWithTotal_t alone;
    ID3V2::fromStringList(texts({"4"}), alone);
    EXPECT_EQ(ID3V2::toXML("TRCK", alone), "<TRCK>4</TRCK>");
}

// The filler acts only on a full set of language, id and text. The record starts with marker
// values, so the two-string call shows that a short list leaves it as it was instead of filling it
// halfway.
TEST(ID3V2, languageTextNeedsThreeStrings) {
    ID3V2::languageText_t comment{"l", "i", "t"};
    ID3V2::fromStringList(texts({"eng", "desc"}), comment);
    EXPECT_EQ(comment.language, "l");
    EXPECT_EQ(comment.text, "t");
    ID3V2::fromStringList(texts({"eng", "desc", "text"}), comment);
    EXPECT_EQ(comment.language, "eng");
    EXPECT_EQ(comment.id, "desc");
    EXPECT_EQ(ID3V2::valueText(comment), "text");
    // Empty language and id strings count as absent when writing: neither attribute appears.
    ID3V2::lyricsText_t lyrics;
    ID3V2::fromStringList(texts({"", "", "la la"}), lyrics);
    EXPECT_EQ(ID3V2::toXML("USLT", lyrics), "<USLT>la la</USLT>");
}

// The writers treat an empty record differently by type: TXXX and WXXX give nothing at all, while
// UFID and PRIV still give an empty element. Code that joins these results has to expect both.
TEST(ID3V2, identifiedTextWriters) {
    ID3V2::userText_t user;
    EXPECT_EQ(ID3V2::toXML("TXXX", user), "");
    ID3V2::fromStringList(texts({"replaygain_track_gain", "-6.5 dB"}), user);
    EXPECT_EQ(ID3V2::toXML("TXXX", user), "<TXXX id=\"replaygain_track_gain\">-6.5 dB</TXXX>");
    EXPECT_EQ(ID3V2::valueText(user), "-6.5 dB");

    EXPECT_EQ(ID3V2::toXML("WXXX", ID3V2::userURL_t()), "");
    EXPECT_EQ(ID3V2::toXML("UFID", ID3V2::uniqueFileId_t()), "<UFID></UFID>");
    EXPECT_EQ(ID3V2::toXML("PRIV", ID3V2::privateData_t()), "<PRIV></PRIV>");
    ID3V2::uniqueFileId_t ufid;
    // Unlike the language text, a file id accepts a short list: the single string becomes the id
    // and the data stays empty.
    ID3V2::fromStringList(texts({"owner"}), ufid);
    EXPECT_EQ(ID3V2::toXML("UFID", ufid), "<UFID id=\"owner\"></UFID>");
}

TEST(ID3V2, popularimeter) {
    // There is no encoding byte here, and the format "ucy" has no e to match. The address runs to
    // its terminator, C8 is the rating 200, and the last four bytes, 00 00 01 00, are the counter
    // 256.
    bytes_t const payload = cat({ascii("a@b"), {0x00, 0xC8, 0x00, 0x00, 0x01, 0x00}});
    ID3V2::popularimeter_t popm;
    ID3V2::fromStringList(ID3V2::toStringList(payload, "ucy"), popm);
    EXPECT_EQ(ID3V2::toXML("POPM", popm),
              "<POPM><email>a@b</email><rating>200</rating><counter>256</counter></POPM>");
    EXPECT_EQ(ID3V2::valueText(popm), "200");

    // One filled field is enough for the writer to give all three child elements, empty ones
    // included. Only a record with nothing set gives an empty result.
    ID3V2::popularimeter_t counterOnly;
    counterOnly.counter = "5";
    EXPECT_EQ(ID3V2::toXML("POPM", counterOnly),
              "<POPM><email></email><rating></rating><counter>5</counter></POPM>");
    EXPECT_EQ(ID3V2::toXML("POPM", ID3V2::popularimeter_t()), "");
}

TEST(ID3V2, encapsulatedObject) {
    ID3V2::encapsulatedObject_t object;
    // The strings come in the order MIME type, file name, description, data, while the XML puts
    // the description, as id, before the file name. The quote in the name has to be escaped
    // because it stands inside an attribute. The data is already base64 and passes through
    // unchanged.
    ID3V2::fromStringList(texts({"text/plain", "a\"b.txt", "desc", "TWFu"}), object);
    EXPECT_EQ(ID3V2::toXML("GEOB", object),
              "<GEOB mime=\"text/plain\" id=\"desc\" filename=\"a&quot;b.txt\">TWFu</GEOB>");
    EXPECT_EQ(ID3V2::valueText(object), "TWFu");
}

// One row of the timestamp table. The expected fields are checked for failing rows as well, so
// they state what the record holds at the moment of the error.
struct timestampCase {
    char const* text;
    ID3V2::timestamp_t expected; // fields start as "_" so that untouched ones show
    char const* error;
};

class timestamp : public ::testing::TestWithParam<timestampCase> {};

// The filler stores each field as soon as it is complete, so an error leaves the earlier fields
// set and the later ones untouched. That is why the field checks come after the try block and run
// for both outcomes.
TEST_P(timestamp, fillsFieldsOrThrowsExactText) {
    timestampCase const& c = GetParam();
    ID3V2::timestamp_t record{"_", "_", "_", "_", "_", "_"};
    try {
        ID3V2::fromStringList(texts({c.text}), record);
        EXPECT_TRUE(c.error == nullptr) << "no error for " << c.text;
    } catch (std::runtime_error const& e) {
        // Has to be an ASSERT: it leaves the test before a null error is compared as a string.
        ASSERT_TRUE(c.error != nullptr) << e.what();
        EXPECT_EQ(std::string(e.what()), c.error);
    }
    ID3V2::timestamp_t const& x = c.expected;
    EXPECT_EQ(record.year, x.year);
    EXPECT_EQ(record.month, x.month);
    EXPECT_EQ(record.day, x.day);
    EXPECT_EQ(record.hour, x.hour);
    EXPECT_EQ(record.minute, x.minute);
    EXPECT_EQ(record.second, x.second);
}

// A field is stored only once what ends it has been accepted. In "2004-05-06T07:08:09Z" the Z is
// met before the second is stored, so that field keeps its "_". Digits are counted but the value
// is not checked, so month 13 passes. A year of the wrong length has two texts: "04-05" fails at
// the separator, "123" at the end of the input.
INSTANTIATE_TEST_SUITE_P(
    table, timestamp,
    ::testing::Values(
        timestampCase{"2004-05-06T07:08:09", {"2004", "05", "06", "07", "08", "09"}, nullptr},
        timestampCase{"2004", {"2004", "_", "_", "_", "_", "_"}, nullptr},
        timestampCase{"2004-5", {"2004", "5", "_", "_", "_", "_"}, nullptr},
        timestampCase{"2004-13", {"2004", "13", "_", "_", "_", "_"}, nullptr},
        timestampCase{"04-05", {"_", "_", "_", "_", "_", "_"}, "Year has the wrong digit count"},
        timestampCase{"123", {"_", "_", "_", "_", "_", "_"}, "Wrong digit count for year"},
        timestampCase{"20045", {"_", "_", "_", "_", "_", "_"}, "Year has too many digits"},
        timestampCase{"2004--06", {"2004", "_", "_", "_", "_", "_"}, "No digits for month"},
        timestampCase{"2004-05-T", {"2004", "05", "_", "_", "_", "_"}, "No digits for day"},
        timestampCase{"2004-05-06T:", {"2004", "05", "06", "_", "_", "_"}, "No digits for hour"},
        timestampCase{
            "2004-05-06T07::", {"2004", "05", "06", "07", "_", "_"}, "No digits for minute"},
        timestampCase{"2004-123", {"2004", "_", "_", "_", "_", "_"}, "Month has too many digits"},
        timestampCase{"2004-05-06T07:08:091",
                      {"2004", "05", "06", "07", "08", "_"},
                      "Second has too many digits"},
        timestampCase{"2004-05-06 07",
                      {"2004", "05", "_", "_", "_", "_"},
                      "Unexpected character while processing day"},
        timestampCase{"2004-05-06T07:08:09Z",
                      {"2004", "05", "06", "07", "08", "_"},
                      "Unexpected character while processing second"},
        timestampCase{"2004:",
                      {"_", "_", "_", "_", "_", "_"},
                      "Unexpected character while processing year"}));

// With the day empty but the hour set, the short text stops at the gap and gives "2004-05", while
// the XML skips the gap and still writes the hour.
TEST(ID3V2, timestampTextAndXml) {
    ID3V2::timestamp_t stamp{"2004", "05", "", "07", "", ""};
    EXPECT_EQ(ID3V2::valueText(stamp), "2004-05");
    EXPECT_EQ(ID3V2::toXML("TDRC", stamp),
              "<TDRC><year>2004</year><month>05</month><hour>07</hour></TDRC>");
    ID3V2::timestamp_t full{"2004", "05", "06", "07", "08", "09"};
    EXPECT_EQ(ID3V2::valueText(full), "2004-05-06T07:08:09");
    EXPECT_EQ(ID3V2::valueText(ID3V2::timestamp_t()), "");
    // Without a year nothing is written, even though the month is set.
    EXPECT_EQ(ID3V2::toXML("TDRC", ID3V2::timestamp_t{"", "05", "", "", "", ""}), "");
}

// One row of the genre table. For a failing row, expected holds the entries already stored when
// the error was thrown.
struct genreCase {
    strings_t input;
    std::vector<std::pair<std::string, std::string>> expected; // (v1Genre, text)
    char const* error;
};

class genre : public ::testing::TestWithParam<genreCase> {};

// The list starts with one blank entry, which would show up as an extra pair if the filler did not
// clear it. The comparison runs after an exception too, so partial results are checked.
TEST_P(genre, parsesEntriesOrThrowsExactText) {
    genreCase const& c = GetParam();
    ID3V2::genreList_t list{ID3V2::genreEntry()}; // cleared first
    try {
        ID3V2::fromStringList(texts(c.input), list);
        EXPECT_TRUE(c.error == nullptr);
    } catch (std::runtime_error const& e) {
        ASSERT_TRUE(c.error != nullptr) << e.what();
        EXPECT_EQ(std::string(e.what()), c.error);
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (auto const& entry : list) {
        got.emplace_back(entry.v1Genre.hideAsString(), entry.text.hideAsString());
    }
    EXPECT_EQ(got, c.expected);
}

// A number in brackets opens an entry and the text after it joins that entry, so "(17)Eurodisco"
// is one entry but "Rock(17)" is two. A doubled opening bracket stands for a literal one. In the
// last row the error quotes only the string that failed, and Rock from the string before it
// remains in the list.
INSTANTIATE_TEST_SUITE_P(
    table, genre,
    ::testing::Values(
        genreCase{{"(17)"}, {{"17", ""}}, nullptr},
        genreCase{{"(17)Eurodisco"}, {{"17", "Eurodisco"}}, nullptr},
        genreCase{{"(17)(18)"}, {{"17", ""}, {"18", ""}}, nullptr},
        genreCase{{"((Rock)"}, {{"", "(Rock)"}}, nullptr},
        genreCase{{"  Rock"}, {{"", "Rock"}}, nullptr},
        genreCase{{"Rock(17)"}, {{"", "Rock"}, {"17", ""}}, nullptr},
        genreCase{{"()"}, {}, nullptr},
        genreCase{{"Rock", "Pop"}, {{"", "Rock"}, {"", "Pop"}}, nullptr},
        genreCase{{"(17"}, {}, "fromStringList badly formed TCON data (17"},
        genreCase{{"Rock", "Pop("}, {{"", "Rock"}}, "fromStringList badly formed TCON data Pop("}));

TEST(ID3V2, genreListTextAndXml) {
    ID3V2::genreList_t list;
    // Parses into two entries: Rock without a number, then 17 with the text "<&>".
    ID3V2::fromStringList(texts({"Rock(17)<&>"}), list);
    // The number of the second entry is given here, although the text Rock comes before it.
    EXPECT_EQ(ID3V2::valueText(list), "17");
    EXPECT_EQ(ID3V2::toXML("TCON", list), "<TCON>Rock</TCON><TCON v1=\"17\">&lt;&amp;&gt;</TCON>");
    EXPECT_EQ(ID3V2::valueText(ID3V2::genreList_t()), "");
    EXPECT_EQ(ID3V2::toXML("TCON", ID3V2::genreList_t()), "");
}

} // namespace
