// The log view's page texts and its chunk reader: chunks of at most 16384 bytes read, the end
// of the file with and without tailing, and the escaping that shows a planted markup line as
// text, also where a chunk boundary falls inside it.
#include "web/adminLogView.h"

#include "tests/support/tempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reads the file with the view's reader until it stops giving data; returns the chunks.
std::vector<std::string> chunksOf(std::FILE* file, bool tail, adminLogView::chunk_t& last) {
    std::vector<std::string> chunks;
    std::vector<unsigned char> buffer;
    uniString::utf8 out;
    for (;;) {
        last = adminLogView::readChunk(file, tail, buffer, out);
        if (last != adminLogView::chunk_t::data) {
            return chunks;
        }
        chunks.push_back(out.hideAsString());
    }
}

std::string escaped(std::string const& text) {
    uniString::utf8 out;
    adminLogView::appendEscaped(reinterpret_cast<unsigned char const*>(text.data()), text.size(),
                                out);
    return out.hideAsString();
}

} // namespace

TEST(adminLogView, headAndFootAreThePageAroundThePreElement) {
    std::string const navigation =
        "<td align=\"center\"><font class=\"tnl\"><a id=\"tnl\" href=\"admin.cgi?sid=2\">listeners"
        "</a></font></td><td align=\"center\"><font class=\"tnl\">&nbsp;|&nbsp;</font></td><td "
        "align=\"center\"><font class=\"tnl\"><a id=\"tnl\" href=\"admin.cgi?mode=viewlog&viewlog="
        "tail&sid=2\">tail logfile</a></font></td><td align=\"center\"><font class=\"tnl\">&nbsp;|"
        "&nbsp;</font></td><td align=\"center\"><font class=\"tnl\"><a id=\"tnl\" href=\"admin.cgi?"
        "mode=viewlog&sid=2\">view logfile</a></font></td><td align=\"center\"><font class=\"tnl\">"
        "&nbsp;|&nbsp;</font></td><td align=\"center\"><font class=\"tnl\"><a id=\"tnl\" href=\""
        "admin.cgi?mode=viewban&sid=2\">ban list</a></font></td><td align=\"center\"><font class="
        "\"tnl\">&nbsp;|&nbsp;</font></td><td align=\"center\"><font class=\"tnl\"><a id=\"tnl\" "
        "href=\"admin.cgi?mode=viewrip&sid=2\">reserve ip list</a></font></td><td align=\"center\">"
        "<font class=\"tnl\">&nbsp;|&nbsp;</font></td><td align=\"center\"><font class=\"tnl\"><a "
        "id=\"tnl\" href=\"index.html?sid=2\">logout</a></font></td>";
    auto const expected = [&navigation](std::string const& t) {
        return "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nConnection: close\r\n\r\n<html><head>"
               "<meta http-equiv=\"Content-Language\" content=\"en-us\"><meta http-equiv=\"Content-"
               "Type\" content=\"text/html; charset=UTF-8\"><meta http-equiv=\"Pragma\" content=\""
               "no-cache\"><meta http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">"
               "<title>Larkspan Administrator</title><link href=\"index.css\" rel=\"stylesheet\" "
               "type=\"text/css\"></head><body topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" "
               "marginwidth=\"0\"><font class=\"default\"><table width=\"100%\" border=\"0\" "
               "cellpadding=\"0\" cellspacing=\"0\"><tr><td height=\"50\"><font class=\"logo\">"
               "&nbsp;Larkspan Log" +
               t +
               "</font></td></tr><tr><td height=\"14\" align=\"right\"><font class=\"ltv\"><a "
               "id=\"ltv\" href=\"http://www.larkspan.example/\">Larkspan Server Version 0.2.0.0 "
               "0.0.19.0/mac</a>&nbsp;</font></td></tr><tr><td class=\"thr\" align=\"center\">"
               "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr>" +
               navigation + "</tr></table></td></tr></table><b>Larkspan Log" + t + "</b><pre>";
    };
    EXPECT_EQ(expected(""), adminLogView::head(2, false).hideAsString());
    EXPECT_EQ(expected(" (Tailing)"), adminLogView::head(2, true).hideAsString());
    EXPECT_EQ("</pre></font></body></html>", adminLogView::foot().hideAsString());
}

TEST(adminLogView, markupCharactersAreEscapedAndEverythingElsePasses) {
    EXPECT_EQ("2024-01-01\tI\tmsg:&lt;script&gt;alert('x') &amp; \"y\"&lt;/script&gt;\n",
              escaped("2024-01-01\tI\tmsg:<script>alert('x') & \"y\"</script>\n"));
    EXPECT_EQ("T\xC3\xADtulo \xE2\x82\xAC", escaped("T\xC3\xADtulo \xE2\x82\xAC"));
    EXPECT_EQ(std::string("a\0b", 3), escaped(std::string("a\0b", 3)));
}

TEST(adminLogView, fileIsReadInChunksOfAtMost16384Bytes) {
    struct row_t {
        size_t fileSize;
        std::vector<size_t> chunkSizes;
    };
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
    EXPECT_TRUE(chunksOf(file, true, last).empty());
    EXPECT_EQ(adminLogView::chunk_t::wait, last);

    std::FILE* writer = std::fopen(path.c_str(), "a");
    ASSERT_NE(nullptr, writer);
    std::fputs("second <line>\n", writer);
    std::fclose(writer);
    EXPECT_EQ(std::vector<std::string>{"second &lt;line&gt;\n"}, chunksOf(file, true, last));
    EXPECT_EQ(adminLogView::chunk_t::wait, last);
    std::fclose(file);
}
