// The song metadata of the XML statistics: only well-formed elements and escaped text from a
// source's 3902 document reach the statistics document; anything else is escaped whole.
#include "web/adminXmlMetadata.h"

#include "service/stream/quilMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> bytesOf(std::string const& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Frames the document as 0x3902 messages with at most maxPayload payload bytes each, so a small
// limit spreads one document over several messages while 16377 leaves ample room for the short
// documents here.
std::vector<unsigned char> asMessages(std::string const& document, unsigned long maxPayload) {
    std::vector<unsigned char> messages;
    createMetadataMessages(reinterpret_cast<unsigned char const*>(document.data()), document.size(),
                           0x3902, maxPayload, messages, 1);
    return messages;
}

// Runs a document through the message framing and then the extraction, so each row exercises the
// path from framed bytes to the finished section.
std::string sectionOf(std::string const& document) {
    return adminXmlMetadata::songMetadataText(asMessages(document, 16377)).hideAsString();
}

} // namespace

TEST(adminXmlMetadata, wellFormedMetadataIsWrittenBackFromTheTree) {
    struct row_t {
        char const* document;
        char const* section;
    };
    // The expected text differs from the input wherever the tree loses the original spelling:
    // white space between elements goes, attributes come back in double quotes, CDATA becomes
    // escaped text, comments vanish and <B/> is written as a pair of tags.
    row_t const rows[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>Song</TIT2>"
         "<TPE1>Band</TPE1></metadata>",
         "<TIT2>Song</TIT2><TPE1>Band</TPE1>"},
        {"<metadata>\n  <TIT2>a &amp; b &lt;c&gt;</TIT2>\n</metadata>",
         "<TIT2>a &amp; b &lt;c&gt;</TIT2>"},
        {"<metadata><X a=\"1&lt;2\" b='q\"'>t</X></metadata>",
         "<X a=\"1&lt;2\" b=\"q&quot;\">t</X>"},
        {"<metadata><T><![CDATA[<b>bold</b>]]></T></metadata>", "<T>&lt;b&gt;bold&lt;/b&gt;</T>"},
        {"<metadata><A><B/></A><!-- note --><C>x</C></metadata>", "<A><B></B></A><C>x</C>"},
        {"<metadata><TIT2>T\xC3\xADtulo</TIT2></metadata>", "<TIT2>T\xC3\xADtulo</TIT2>"},
        {"<metadata></metadata>", ""},
    };
    for (row_t const& row : rows) {
        EXPECT_EQ(row.section, sectionOf(row.document)) << row.document;
    }
}

TEST(adminXmlMetadata, metadataThatDoesNotParseIsEscapedWhole) {
    struct row_t {
        char const* document;
        char const* section;
    };
    // The outer metadata tags are still removed here; only what lies between them is escaped. In
    // the second row this keeps a stray closing SONGMETADATA tag as plain text, so it cannot end
    // an element in the statistics document.
    row_t const rows[] = {
        {"<metadata><TIT2>a</TIT3></metadata>", "&lt;TIT2&gt;a&lt;/TIT3&gt;"},
        {"<metadata></SONGMETADATA><script>x</script><SONGMETADATA></metadata>",
         "&lt;/SONGMETADATA&gt;&lt;script&gt;x&lt;/script&gt;&lt;SONGMETADATA&gt;"},
        {"<metadata><T>&unknown;</T></metadata>", "&lt;T&gt;&amp;unknown;&lt;/T&gt;"},
        {"<metadata>a < b & c</metadata>", "a &lt; b &amp; c"},
        {"<metadata><!DOCTYPE x [<!ENTITY e \"y\">]><T>&e;</T></metadata>",
         "&lt;!DOCTYPE x [&lt;!ENTITY e &quot;y&quot;&gt;]&gt;&lt;T&gt;&amp;e;&lt;/T&gt;"},
    };
    for (row_t const& row : rows) {
        EXPECT_EQ(row.section, sectionOf(row.document)) << row.document;
    }
}

// Both tags are needed, and the opening one must match exactly: with an attribute in it, it does
// not count as found.
TEST(adminXmlMetadata, missingTagsGiveAnEmptySection) {
    EXPECT_EQ("", sectionOf("<metadata><TIT2>Song</TIT2>"));
    EXPECT_EQ("", sectionOf("<TIT2>Song</TIT2></metadata>"));
    EXPECT_EQ("", sectionOf("<metadata attr=\"1\"><TIT2>Song</TIT2></metadata>"));
    EXPECT_EQ("", adminXmlMetadata::songMetadataText({}).hideAsString());
}

// The closing tag found here lies before the opening one, so it cannot bound the section. The text
// then runs to the end of the document, and " <A/> " is parsed and written back as <A></A>.
TEST(adminXmlMetadata, closingTagBeforeTheOpeningOneTakesEverythingAfterIt) {
    EXPECT_EQ("<A></A>", sectionOf("</metadata><metadata> <A/> "));
}

TEST(adminXmlMetadata, documentCutIntoSeveralPiecesIsJoinedBeforeTheSearch) {
    std::string const document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>A rather long title that "
        "spans pieces</TIT2><TPE1>Band</TPE1></metadata>";
    std::vector<unsigned char> const messages = asMessages(document, 6 + 16);
    // Guards the test itself: the framing must add more than 21 bytes to the text, or the document
    // may have fitted in too few messages for the joining to be tested.
    ASSERT_GT(messages.size(), document.size() + 7 * 3); // several pieces
    EXPECT_EQ(document, adminXmlMetadata::documentFromMessages(messages).hideAsString());
    EXPECT_EQ("<TIT2>A rather long title that spans pieces</TIT2><TPE1>Band</TPE1>",
              adminXmlMetadata::songMetadataText(messages).hideAsString());
}

TEST(adminXmlMetadata, bytesThatAreNoMessageRunAreSearchedAsTheyStand) {
    std::string const raw = "<metadata><T>x</T></metadata>";
    EXPECT_EQ(raw, adminXmlMetadata::documentFromMessages(bytesOf(raw)).hideAsString());
    std::vector<unsigned char> truncated = asMessages(raw, 16377);
    // Without its last byte the final message is incomplete, so the input no longer counts as a
    // message run.
    truncated.pop_back();
    // Equal sizes show that no framing was stripped: the message headers are still among the
    // returned bytes.
    EXPECT_EQ(truncated.size(),
              adminXmlMetadata::documentFromMessages(truncated).size()); // taken as raw bytes
}
