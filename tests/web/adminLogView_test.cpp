// The log view's page texts (the head pinned by golden files) and its chunk reader: chunks of at
// most 16384 bytes read, the end of the file with and without tailing, and the escaping that shows
// a planted markup line as text, also where a chunk boundary falls inside it.
#include "web/adminLogView.h"

#include "support/goldenFile.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reads the file with the view's reader until it stops giving data; returns the chunks.
std::vector<std::string> chunksOf(std::FILE* file, bool tail, adminLogView::chunk_t& last) {
    std::vector<std::string> chunks;
    std::vector<unsigned char> buffer;
    // The same string is handed to each call. The reader replaces what it held, so every chunk
    // stored below is that call's text alone.
    uniString::utf8 out;
    for (;;) {
        last = adminLogView::readChunk(file, tail, buffer, out);
        // Both finish and wait end the loop, and last tells the caller which one it was. Tailing
        // therefore does not block here: the reader reports wait and returns.
        if (last != adminLogView::chunk_t::data) {
            return chunks;
        }
        chunks.push_back(out.hideAsString());
    }
}

// The bytes go in with their length and not as a terminated string, so a zero byte inside the text
// does not cut it short.
std::string escaped(std::string const& text) {
    uniString::utf8 out;
    adminLogView::appendEscaped(reinterpret_cast<unsigned char const*>(text.data()), text.size(),
                                out);
    return out.hideAsString();
}

} // namespace

TEST(adminLogView, headAndFootAreThePageAroundThePreElement) {
    kxtest::expectGolden("web", "logViewHead.http", adminLogView::head(2, false).hideAsString());
    kxtest::expectGolden("web", "logViewHead_tailing.http",
                         adminLogView::head(2, true).hideAsString());
    EXPECT_EQ("</pre></font></body></html>", adminLogView::foot().hideAsString());
}

TEST(adminLogView, markupCharactersAreEscapedAndEverythingElsePasses) {
    // Both kinds of quote stay as they are: the text lands between tags, where a quote has no
    // meaning, and not inside an attribute.
    EXPECT_EQ("2024-01-01\tI\tmsg:&lt;script&gt;alert('x') &amp; \"y\"&lt;/script&gt;\n",
              escaped("2024-01-01\tI\tmsg:<script>alert('x') & \"y\"</script>\n"));
    // Bytes of multi-byte characters pass one by one, so a character split between two chunks is
    // whole again once both are sent.
    EXPECT_EQ("T\xC3\xADtulo \xE2\x82\xAC", escaped("T\xC3\xADtulo \xE2\x82\xAC"));
    // The length is given because a plain literal would end at the zero byte.
    EXPECT_EQ(std::string("a\0b", 3), escaped(std::string("a\0b", 3)));
}

TEST(adminLogView, fileIsReadInChunksOfAtMost16384Bytes) {
    struct row_t {
        size_t fileSize;
        std::vector<size_t> chunkSizes;
    };
    // A file of exactly 16384 bytes gives one chunk and no empty second one, one byte more gives a
    // chunk of 1, and 40000 leaves 40000 - 2 * 16384 = 7232. The filler needs no escaping, so the
    // sizes are those of the bytes read.
    row_t const rows[] = {{0, {}},
                          {100, {100}},
                          {16384, {16384}},
                          {16385, {16384, 1}},
                          {40000, {16384, 16384, 7232}}};
    for (row_t const& row : rows) {
        tempFolder folder;
        std::string const path = folder / "log";
        tempFolder::write(path, std::string(row.fileSize, 'x'));
        std::FILE* file = std::fopen(path.c_str(), "r");
        ASSERT_NE(nullptr, file);
        adminLogView::chunk_t last = adminLogView::chunk_t::data;
        std::vector<std::string> const chunks = chunksOf(file, false, last);
        std::fclose(file);
        std::vector<size_t> sizes;
        for (std::string const& chunk : chunks) {
            sizes.push_back(chunk.size());
        }
        EXPECT_EQ(row.chunkSizes, sizes) << row.fileSize;
        EXPECT_EQ(adminLogView::chunk_t::finish, last) << row.fileSize;
    }
}

TEST(adminLogView, escapingHoldsAcrossAChunkBoundary) {
    tempFolder folder;
    std::string const path = folder / "log";
    std::string const planted = "<script>alert(1)</script>\n";
    std::string const filler(16384 - 3, 'x');
    tempFolder::write(path, filler + planted); // the boundary falls after "<sc"
    std::FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, file);
    adminLogView::chunk_t last = adminLogView::chunk_t::data;
    std::vector<std::string> const chunks = chunksOf(file, false, last);
    std::fclose(file);
    ASSERT_EQ(2u, chunks.size());
    // The limit holds for the bytes read and not for the text made from them: 16381 filler bytes
    // and the 6 characters of "&lt;sc" make 16387. Since each byte is escaped by itself, the cut
    // inside the tag does no harm.
    EXPECT_EQ(filler + "&lt;sc", chunks[0]);
    EXPECT_EQ("ript&gt;alert(1)&lt;/script&gt;\n", chunks[1]);
}

TEST(adminLogView, tailingWaitsAtTheEndAndReadsWhatIsAppendedLater) {
    tempFolder folder;
    std::string const path = folder / "log";
    tempFolder::write(path, "first line\n");
    std::FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, file);
    adminLogView::chunk_t last = adminLogView::chunk_t::data;
    EXPECT_EQ(std::vector<std::string>{"first line\n"}, chunksOf(file, true, last));
    EXPECT_EQ(adminLogView::chunk_t::wait, last);
    // Asking again at the end gives neither the old line again nor finish, so a caller can repeat
    // the call as often as it likes.
    EXPECT_TRUE(chunksOf(file, true, last).empty());
    EXPECT_EQ(adminLogView::chunk_t::wait, last);

    // A second handle appends while the first stays open, so the reader has to go on from its old
    // position although it has already met the end of the file.
    std::FILE* writer = std::fopen(path.c_str(), "a");
    ASSERT_NE(nullptr, writer);
    std::fputs("second <line>\n", writer);
    // Closing flushes the line; until then it could still sit in the writer's buffer, out of the
    // reader's sight.
    std::fclose(writer);
    EXPECT_EQ(std::vector<std::string>{"second &lt;line&gt;\n"}, chunksOf(file, true, last));
    EXPECT_EQ(adminLogView::chunk_t::wait, last);
    std::fclose(file);
}
