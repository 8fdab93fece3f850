// Tests of the metadata conversions: the exact 3901 and 3902 documents written for titles, the
// StreamTitle texts read from each document, the extension titles, escaping, and the error
// record logged when a title does not match (captured from a real log writer).
#include "metadata/metadataConversion.h"

#include "tests/support/logCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The lines the capture's writer wrote, each without its time stamp, once it stopped.
std::vector<std::string> writtenLines(kxtest::logCapture& log) {
    // Stopping comes before reading, so the loop walks a finished list and not one that the writer
    // may still be adding to.
    log.stop();
    std::vector<std::string> lines;
    for (kxtest::logLine_t const& line : log.lines()) {
        lines.push_back(line.formatted);
    }
    return lines;
}

// Unwraps the text into a std::string, so that the assertions compare and print plain bytes.
std::string str(uniString::utf8 const& text) {
    return text.hideAsString();
}

// The declaration as the converters write it, with a space before the closing mark and a line end
// after it. The input built by quil3902 has neither, so the two forms must not be swapped in an
// expectation.
constexpr char decl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// One row of the table: a title and its pattern, then the complete documents and the log text that
// both conversions together must give.
struct titleCase {
    char const* title;
    char const* pattern;
    std::string doc3901;
    std::string doc3902;
    char const* logged; // the error record's text, or null when nothing is logged
};

// GoogleTest prints a failing row through this operator, which it finds because it sits in the
// namespace of titleCase.
std::ostream& operator<<(std::ostream& os, titleCase const& c) {
    return os << "title [" << c.title << "] pattern [" << c.pattern << "]";
}

// The inner text must bring its own indentation and line ends. Rows whose title matches pass
// "\t\t<name>Song</name>\n", while fallback rows pass "<name>a</name>" and so expect the tab of
// the closing song tag directly behind the name.
std::string song3901(std::string const& inner) {
    return "<metadata>\n\t<length>0</length>\n\t<song>\n" + inner + "\t</song>\n</metadata>\n";
}

std::string doc3902(std::string const& inner) {
    return std::string(decl) + "<metadata>\n" + inner + "</metadata>\n";
}

class titleDocuments : public ::testing::TestWithParam<titleCase> {};

// The capture is created before the first conversion, because records are collected only from then
// on. Each row runs both conversions on the same title, and only afterwards is the log compared.
TEST_P(titleDocuments, writeExactDocumentsAndLog) {
    titleCase const& c = GetParam();
    kxtest::logCapture log;
    EXPECT_EQ(str(kx1TitleTo3901(c.title, c.pattern)), c.doc3901);
    EXPECT_EQ(str(kx1TitleTo3902(c.title, c.pattern)), c.doc3902);
    std::vector<std::string> expected;
    if (c.logged) {
        // Each of the two conversions matches the title anew and logs its own failure, so the same
        // line is expected twice. The literal adds what surrounds the message in a written line:
        // the type letter E, the "msg:" mark and the line end.
        expected.assign(2, std::string("\tE\tmsg:") + c.logged + "\n");
    }
    // The whole list is compared, so a row with a null text also fails when a conversion logs
    // anything at all.
    EXPECT_EQ(writtenLines(log), expected);
}

// The tokens map as follows: %N to name and TIT2, %R to artist and TPE1, %A to album and TALB, %G
// to genre and TCON, %Y to year and TYER. A title that matches keeps its suffix, as "Intro.mp3"
// shows; only the fallback cuts. It cuts at the last dot first and then takes what follows the
// last separator: "/music/a.b/Track" becomes "/music/a" and then "a". A title of blanks differs
// from an empty one: it yields no name element at all. The position in the UTF-8 message counts
// from zero.
INSTANTIATE_TEST_SUITE_P(
    table, titleDocuments,
    ::testing::Values(
        titleCase{"Song", "%N", song3901("\t\t<name>Song</name>\n"), doc3902("<TIT2>Song</TIT2>\n"),
                  nullptr},
        titleCase{"  Song title \t", "%N", song3901("\t\t<name>Song title</name>\n"),
                  doc3902("<TIT2>Song title</TIT2>\n"), nullptr},
        // An empty title gives the fallback's documents (its name written without indentation
        // or line end), but it is no failure: nothing is logged.
        titleCase{"", "%N", song3901("<name></name>"), doc3902("<TIT2></TIT2>\n"), nullptr},
        titleCase{"   ", "%N", song3901(""), doc3902(""), nullptr},
        titleCase{"Intro.mp3", "%N", song3901("\t\t<name>Intro.mp3</name>\n"),
                  doc3902("<TIT2>Intro.mp3</TIT2>\n"), nullptr},
        // The fallback drops the suffix, the directories and the drive.
        titleCase{"C:\\Music\\Song.mp3", "%R - %N", song3901("<name>Song</name>"),
                  doc3902("<TIT2>Song</TIT2>\n"),
                  "Failure converting filename to metadata Premature end of data (%TPE1 - )"},
        // The last dot counts, even in a directory name.
        titleCase{"/music/a.b/Track", "%R - %N", song3901("<name>a</name>"),
                  doc3902("<TIT2>a</TIT2>\n"),
                  "Failure converting filename to metadata Premature end of data (%TPE1 - )"},
        // A byte that is no UTF-8 becomes U+FFFD, so the documents stay well-formed.
        titleCase{"Bad\xFF.mp3", "%N", song3901("<name>Bad\xEF\xBF\xBD</name>"),
                  doc3902("<TIT2>Bad\xEF\xBF\xBD</TIT2>\n"),
                  "Failure converting filename to metadata Bad UTF-8 code (ff) at position 3"},
        titleCase{"x", "%Q", song3901("<name>x</name>"), doc3902("<TIT2>x</TIT2>\n"),
                  "Failure converting filename to metadata Unknown symbol %Q"},
        // Escaped in the documents.
        titleCase{"Tom & Jerry's <b>", "%N",
                  song3901("\t\t<name>Tom &amp; Jerry&apos;s &lt;b&gt;</name>\n"),
                  doc3902("<TIT2>Tom &amp; Jerry&apos;s &lt;b&gt;</TIT2>\n"), nullptr},
        titleCase{"Bj\xC3\xB6rk - J\xC3\xB3ga", "%N",
                  song3901("\t\t<name>Bj\xC3\xB6rk - J\xC3\xB3ga</name>\n"),
                  doc3902("<TIT2>Bj\xC3\xB6rk - J\xC3\xB3ga</TIT2>\n"), nullptr},
        // Several tokens: the song block in fixed order, the frame document in key order.
        titleCase{
            "Art - Song (1999)", "%R - %N (%Y)",
            song3901("\t\t<name>Song</name>\n\t\t<artist>Art</artist>\n\t\t<year>1999</year>\n"),
            doc3902("<TIT2>Song</TIT2>\n<TPE1>Art</TPE1>\n<TYER>1999</TYER>\n"), nullptr},
        titleCase{"Rock/Alb", "%G/%A",
                  song3901("\t\t<album>Alb</album>\n\t\t<genre>Rock</genre>\n"),
                  doc3902("<TALB>Alb</TALB>\n<TCON>Rock</TCON>\n"), nullptr}));

// Runs a conversion with no capture in scope; the document must equal the one in the table's row
// for the empty title.
TEST(metadataConversion, nothingIsLoggedWithoutWriter) {
    EXPECT_EQ(str(kx1TitleTo3902("", "%N")), doc3902("<TIT2></TIT2>\n"));
}

// Input for the readers, without any white space between the elements. The inner text is placed as
// it is, so a caller has to write entities such as &amp; itself.
std::string quil3902(std::string const& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata>" + inner + "</metadata>";
}

// Wraps the parts in the song element, where the 3901 readers look for them. There is no XML
// declaration, just as in the song documents that kx1TitleTo3901 writes.
std::string quil3901(std::string const& inner) {
    return "<metadata><length>0</length><song>" + inner + "</song></metadata>";
}

// One row for the readers: the input, the reader to use, and the full result including the
// StreamTitle wrapper.
struct streamTitleCase {
    std::string doc;
    bool is3902;
    std::string streamTitle;
};

class streamTitles : public ::testing::TestWithParam<streamTitleCase> {};

TEST_P(streamTitles, joinTheParts) {
    streamTitleCase const& c = GetParam();
    // The test picks the reader from the flag, since each reader knows the paths of one document
    // form only.
    uniString::utf8 const result =
        c.is3902 ? quil3902ToKx1Metadata(c.doc) : quil3901ToKx1Metadata(c.doc);
    EXPECT_EQ(str(result), c.streamTitle);
}

// A 3902 document contributes TPE1 and then TIT2, a 3901 document artist, album and name. Parts
// are trimmed, and an empty one takes its " - " with it: a TPE1 of one blank and a TIT2 of "\n B
// \n" give just B. The album counts in the 3901 form only, so a lone TALB gives an empty title
// while a lone album gives L. With no parts the wrapper is still written.
INSTANTIATE_TEST_SUITE_P(
    table, streamTitles,
    ::testing::Values(
        streamTitleCase{quil3902("<TPE1>A</TPE1><TIT2>B</TIT2>"), true, "StreamTitle='A - B';"},
        streamTitleCase{quil3902("<TIT2>B</TIT2>"), true, "StreamTitle='B';"},
        streamTitleCase{quil3902("<TPE1>A</TPE1>"), true, "StreamTitle='A';"},
        streamTitleCase{quil3902("<TALB>L</TALB>"), true, "StreamTitle='';"},
        streamTitleCase{quil3902("<TPE1> </TPE1><TIT2>\n B \n</TIT2>"), true, "StreamTitle='B';"},
        // Entities are resolved: the StreamTitle text carries the characters raw.
        streamTitleCase{quil3902("<TIT2>Tom &amp; Jerry&apos;s &lt;b&gt;</TIT2>"), true,
                        "StreamTitle='Tom & Jerry's <b>';"},
        streamTitleCase{quil3902("<TIT2>J\xC3\xB3ga</TIT2>"), true, "StreamTitle='J\xC3\xB3ga';"},
        streamTitleCase{quil3901("<name>Song</name>"), false, "StreamTitle='Song';"},
        streamTitleCase{quil3901("<artist>A</artist><album>L</album><name>S</name>"), false,
                        "StreamTitle='A - L - S';"},
        streamTitleCase{quil3901("<album>L</album>"), false, "StreamTitle='L';"},
        streamTitleCase{quil3901(""), false, "StreamTitle='';"},
        streamTitleCase{quil3901("<name>a &amp; b</name>"), false, "StreamTitle='a & b';"}));

// The same joining as in quil3902ToKx1Metadata, but without the StreamTitle wrapper. Absent frames
// give an empty text, not an exception.
TEST(metadataConversion, titleOf3902) {
    EXPECT_EQ(str(quil3902ToTitle(quil3902("<TPE1>A</TPE1><TIT2>B</TIT2>"))), "A - B");
    EXPECT_EQ(str(quil3902ToTitle(quil3902(""))), "");
    // Only the 3902 paths are read.
    EXPECT_EQ(str(quil3902ToTitle(quil3901("<artist>A</artist><name>S</name>"))), "");
}

// The encoder is read from TENC directly below the root, the soon title from inside the extension
// element. Both come back with entities resolved, and as empty text when the element is absent.
TEST(metadataConversion, encoderAndSoonTitle) {
    std::string const doc =
        quil3902("<TENC>enc 1.0</TENC><extension><soon>Next &amp; last</soon></extension>");
    EXPECT_EQ(str(getQuilEncoder(doc)), "enc 1.0");
    EXPECT_EQ(str(getQuilSoonTitle(doc)), "Next & last");
    EXPECT_EQ(str(getQuilEncoder(quil3902(""))), "");
    EXPECT_EQ(str(getQuilSoonTitle(quil3902(""))), "");
}

// A title is kept only when its seq attribute is a number above 1. The rows cover a 1, a value
// that is no number, a missing attribute, and a soon element between the titles.
TEST(metadataConversion, extensionTitlesAboveSequenceOne) {
    std::string const doc = quil3902("<extension>"
                                     "<title seq=\"1\">now</title>"
                                     "<title seq=\"2\">second</title>"
                                     "<title seq=\"x\">bad</title>"
                                     "<title>none</title>"
                                     "<soon>soon</soon>"
                                     "<title seq=\"3\">third</title>"
                                     "<title seq=\"2\">second</title>"
                                     "</extension>");
    std::vector<std::string> got;
    for (auto const& title : getQuilExtensionTitles(doc)) {
        got.push_back(str(title));
    }
    // Document order and duplicates are kept. Sorting by sequence would give second, second,
    // third, and removing duplicates would lose the last entry.
    EXPECT_EQ(got, (std::vector<std::string>{"second", "third", "second"}));
    EXPECT_TRUE(getQuilExtensionTitles(quil3902("<TIT2>x</TIT2>")).empty());
}

// Only album, artist and name are carried over, in that fixed order and not in the input's; genre
// and year are dropped. The entities are resolved on reading and escaped again on writing, so they
// come out once escaped.
TEST(metadataConversion, from3902To3901) {
    EXPECT_EQ(str(quil3902To3901(quil3902("<TIT2>Tom &amp; Jerry&apos;s</TIT2><TPE1>A</TPE1>"
                                          "<TALB>L</TALB><TCON>Rock</TCON><TYER>1999</TYER>"))),
              std::string(decl) +
                  "<metadata>\n<song>\n\t\t<album>L</album>\n\t\t<artist>A</artist>\n"
                  "\t\t<name>Tom &amp; Jerry&apos;s</name>\n</song>\n</metadata>\n");
    // With none of the three parts present, the empty song element is still written.
    EXPECT_EQ(str(quil3902To3901(quil3902("<TENC>x</TENC>"))),
              std::string(decl) + "<metadata>\n<song>\n</song>\n</metadata>\n");
}

// The reverse mapping: album to TALB, artist to TPE1, name to TIT2, again in fixed order whatever
// the input's order.
TEST(metadataConversion, from3901To3902) {
    EXPECT_EQ(str(quil3901To3902(quil3901("<name>Tom &amp; Jerry&apos;s</name><artist>A</artist>"
                                          "<album>L</album>"))),
              std::string(decl) + "<metadata>\n\t\t<TALB>L</TALB>\n\t\t<TPE1>A</TPE1>\n"
                                  "\t\t<TIT2>Tom &amp; Jerry&apos;s</TIT2>\n</metadata>\n");
    // A missing part leaves no line behind, neither an empty element nor a blank line.
    EXPECT_EQ(str(quil3901To3902(quil3901("<name>S</name>"))),
              std::string(decl) + "<metadata>\n\t\t<TIT2>S</TIT2>\n</metadata>\n");
}

// Round trips: a title through the 3901 and 3902 documents back to StreamTitle text.
TEST(metadataConversion, titleDocumentsReadBack) {
    // The title holds an ampersand, an apostrophe and angle brackets, so a missing or doubled
    // escaping step in either path would change the text read back.
    uniString::utf8 const title("Tom & Jerry's <b>");
    EXPECT_EQ(str(quil3901ToKx1Metadata(kx1TitleTo3901(title, "%N"))),
              "StreamTitle='Tom & Jerry's <b>';");
    EXPECT_EQ(str(quil3902ToKx1Metadata(kx1TitleTo3902(title, "%N"))),
              "StreamTitle='Tom & Jerry's <b>';");
    // The pattern splits the title into TPE1 "Art" and TIT2 "Song"; both must survive two changes
    // of form before the reader joins them again.
    EXPECT_EQ(str(quil3902ToKx1Metadata(
                  quil3901To3902(quil3902To3901(kx1TitleTo3902("Art - Song", "%R - %N"))))),
              "StreamTitle='Art - Song';");
}

TEST(metadataConversion, malformedDocumentsThrow) {
    // An empty text, a closing tag that does not match, text without an element, and a second root
    // element.
    std::string const bad[] = {"", "<metadata><TIT2>x</metadata>", "not xml",
                               "<metadata/><second/>"};
    for (std::string const& doc : bad) {
        // Readers that return an empty result for an absent element must still throw when the
        // document cannot be parsed.
        EXPECT_THROW(getQuilExtensionTitles(doc), std::runtime_error) << doc;
        EXPECT_THROW(getQuilEncoder(doc), std::runtime_error) << doc;
        EXPECT_THROW(getQuilSoonTitle(doc), std::runtime_error) << doc;
        EXPECT_THROW(quil3902ToTitle(doc), std::runtime_error) << doc;
        EXPECT_THROW(quil3902ToKx1Metadata(doc), std::runtime_error) << doc;
        EXPECT_THROW(quil3901ToKx1Metadata(doc), std::runtime_error) << doc;
        EXPECT_THROW(quil3902To3901(doc), std::runtime_error) << doc;
        EXPECT_THROW(quil3901To3902(doc), std::runtime_error) << doc;
    }
    try {
        quil3902ToTitle("");
    } catch (std::runtime_error const& e) {
        // A search with rfind limited to position 0 finds the prefix only at the very start of the
        // message. That the call throws at all is checked in the loop above, whose first document
        // is the empty one.
        EXPECT_EQ(std::string(e.what()).rfind("XML parser error: ", 0), 0u) << e.what();
    }
}

} // namespace
