// The small built-in answers, pinned byte for byte (the style sheets by golden files).
#include "web/builtinAnswers.h"

#include "support/goldenFile.h"
#include "support/tempFolder.h"
#include "web/pageParts.h"
#include "webTestHelpers.h"

#include <gtest/gtest.h>

#include <thread>

using webtest::str;

namespace {

std::string cssAnswer(std::string const& sheet) {
    return "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nContent-Length: " +
           std::to_string(sheet.size()) + "\r\n\r\n" + sheet;
}

// There is no Content-Length in this head; closing the connection marks the end of the text. With
// no title to report, the head is therefore the whole answer.
char const plainHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection: close\r\n\r\n";

// Stops just inside NEXTSONGS, so that a test can append its expected TITLE elements and then the
// two closing tags.
char const nextSongsOpening[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<!DOCTYPE LARKSPANSERVER "
    "[<!ELEMENT LARKSPANSERVER (NEXTSONGS)><!ELEMENT TITLE (#PCDATA)><!ELEMENT ERROR "
    "(#PCDATA)>]><LARKSPANSERVER><NEXTSONGS>";

std::string xmlAnswer(std::string const& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The address is passed twice because its two places differ: the Location header carries it
// unescaped, while the link in the body needs it escaped for HTML.
std::string homeAnswer(std::string const& location, std::string const& bodyAddress) {
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection: close\r\nLocation: " +
           location + "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" +
           bodyAddress + "\">here</A> for redirect.</body></html>";
}

std::vector<unsigned char> bytesOf(std::string const& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

} // namespace

class builtinAnswersTest : public webtest::webFixture {};

TEST_F(builtinAnswersTest, builtInStyleSheetsWithTheirLengths) {
    struct row_t {
        char const* option; // admincssfile, or none for its default
        char const* golden;
        size_t length;
    };
    // The row without an option has to come first: the loop sets admincssfile and never clears it,
    // so a default row after the v1 row would still see v1.
    for (row_t const& row :
         {row_t{nullptr, "adminStyle_v2.css", 692u}, row_t{"v1", "adminStyle_v1.css", 636u}}) {
        if (row.option != nullptr) {
            globalConfig.setOption("admincssfile", row.option);
        }
        std::string const sheet = kxtest::goldenText("web", row.golden);
        // The length is pinned in the code too, so a golden file rewritten with a sheet of another
        // size does not pass unnoticed.
        EXPECT_EQ(sheet.size(), row.length) << row.golden;
        EXPECT_EQ(str(builtinAnswers::styleSheet()), cssAnswer(sheet)) << row.golden;
    }
}

TEST_F(builtinAnswersTest, styleSheetFileIsReadOnceUpToItsFirstNul) {
    tempFolder folder;
    std::string const file = folder / "admin.css";
    // The explicit length of 14 covers the 6 characters of body{}, the NUL and the 7 of "ignored".
    // Built from the literal alone, the string would end at the NUL and the test would prove
    // nothing.
    tempFolder::write(file, std::string("body{}\0ignored", 14));
    globalConfig.setOption("admincssfile", file);
    EXPECT_EQ(str(builtinAnswers::styleSheet()), cssAnswer("body{}"));
    // The option still names the same file, so the unchanged answer below can only come from the
    // text kept by the first call.
    tempFolder::write(file, "changed{}");
    EXPECT_EQ(str(builtinAnswers::styleSheet()), cssAnswer("body{}"));
}

TEST_F(builtinAnswersTest, threadsFindingTheCacheEmptyAllGetTheFileText) {
    tempFolder folder;
    std::string const file = folder / "admin.css";
    tempFolder::write(file, "p{color:red;}");
    globalConfig.setOption("admincssfile", file);
    // The vector gets its full size before the threads start, so the references they capture stay
    // valid. Each thread writes only its own element and needs no lock.
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    for (auto& answer : answers) {
        threads.emplace_back([&answer] { answer = str(builtinAnswers::styleSheet()); });
    }
    // Every thread must be joined before the answers are read; otherwise the comparisons would
    // race with the writes.
    for (auto& t : threads) {
        t.join();
    }
    for (auto const& answer : answers) {
        EXPECT_EQ(answer, cssAnswer("p{color:red;}"));
    }
}

TEST_F(builtinAnswersTest, missingStyleSheetFileCachesTheV2Sheet) {
    tempFolder folder;
    std::string const file = folder / "later.css";
    globalConfig.setOption("admincssfile", file);
    std::string const v2Sheet = kxtest::goldenText("web", "adminStyle_v2.css");
    EXPECT_EQ(str(builtinAnswers::styleSheet()), cssAnswer(v2Sheet));
    // The fallback sheet is cached like a file's text, so a file created after the first request
    // is not picked up by the next one.
    tempFolder::write(file, "late{}");
    EXPECT_EQ(str(builtinAnswers::styleSheet()), cssAnswer(v2Sheet));
}

TEST_F(builtinAnswersTest, playlistsNameThePublicHostAndPortBase) {
    EXPECT_EQ(str(builtinAnswers::plsPlaylist(2, "/stream/2", "192.0.2.7")),
              "HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection: close\r\n\r\n"
              "[playlist]\nNumberOfEntries=1\nFile1=http://10.0.0.5:8000/stream/2\n");
    EXPECT_EQ(str(builtinAnswers::m3uPlaylist("192.0.2.7")),
              "HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\nConnection: close\r\n\r\n"
              "http://10.0.0.5:8000\n");
    publicHostAddress = "0.0.0.0";
    EXPECT_EQ(webtest::bodyOf(str(builtinAnswers::plsPlaylist(-2, "/stream/-2", "192.0.2.7"))),
              "[playlist]\nNumberOfEntries=1\nFile1=http://192.0.2.7:8000/stream/-2\n");
    EXPECT_EQ(webtest::bodyOf(str(builtinAnswers::m3uPlaylist(""))), "http://0.0.0.0:8000\n");
}

TEST_F(builtinAnswersTest, nsvStreamGetsItsSuffixInThePlaylist) {
    // The content type alone decides on the suffix: ;stream.nsv is appended directly to the path,
    // giving /tv;stream.nsv.
    addStream(3, {{"content-type", "video/nsv"}});
    EXPECT_EQ(webtest::bodyOf(str(builtinAnswers::plsPlaylist(3, "/tv", ""))),
              "[playlist]\nNumberOfEntries=1\nFile1=http://10.0.0.5:8000/tv;stream.nsv\n");
}

TEST_F(builtinAnswersTest, policyFilePresentAndAbsent) {
    tempFolder folder;
    std::string const file = folder / "crossdomain.xml";
    globalConfig.setOption("flashpolicyfile", file);
    EXPECT_EQ(str(builtinAnswers::crossDomainFile()), "HTTP/1.1 404 Not Found\r\n\r\n");
    tempFolder::write(file, "");
    // An empty file gets the same 404 as a missing one. As all three answers use one path, they
    // also show that the policy file, unlike the style sheet, is looked up again on each request.
    EXPECT_EQ(str(builtinAnswers::crossDomainFile()), "HTTP/1.1 404 Not Found\r\n\r\n");
    tempFolder::write(file, "<cross-domain-policy/>\n");
    EXPECT_EQ(str(builtinAnswers::crossDomainFile()), xmlAnswer("<cross-domain-policy/>\n"));
}

TEST_F(builtinAnswersTest, titlesAreEmptyWithoutASource) {
    EXPECT_EQ(str(builtinAnswers::currentSong(1, false)), plainHead);
    EXPECT_EQ(str(builtinAnswers::currentSong(1, true)), plainHead);
    EXPECT_EQ(str(builtinAnswers::nextSongsXML(1)),
              xmlAnswer(std::string(nextSongsOpening) + "</NEXTSONGS></LARKSPANSERVER>"));
    // A stream that has not yet received a title answers just like a missing one.
    streamData* s = addStream(1, {});
    EXPECT_EQ(str(builtinAnswers::currentSong(1, false)), plainHead);
    // The angle brackets come back unescaped because the answer is plain text, not HTML or XML.
    s->addKx1MetadataAtCurrentPosition("Caf\xc3\xa9 <live>");
    EXPECT_EQ(str(builtinAnswers::currentSong(1, false)),
              std::string(plainHead) + "Caf\xc3\xa9 <live>");
    // Once the source is gone its last title is no longer reported, although it was set before.
    dropSource(s);
    EXPECT_EQ(str(builtinAnswers::currentSong(1, false)), plainHead);
}

TEST_F(builtinAnswersTest, nextAndComingTitlesFromTheQuillonDocument) {
    streamData* s = addStream(1, {});
    // The first title equals the current TIT2 and is left out of the coming songs. The others are
    // numbered anew from 1, so seq 2 becomes 1 and seq 3 becomes 2. The soon element feeds only
    // the currentSong call with true.
    s->addQuilMetadataAtCurrentPosition(
        0x3902, bytesOf("<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>Now</TIT2>"
                        "<extension><title seq=\"1\">Now</title><title seq=\"2\">A&amp;B</title>"
                        "<title seq=\"3\">C</title><soon>Soon one</soon></extension></metadata>"));
    EXPECT_EQ(str(builtinAnswers::currentSong(1, true)), std::string(plainHead) + "Soon one");
    EXPECT_EQ(str(builtinAnswers::nextSongsXML(1)),
              xmlAnswer(std::string(nextSongsOpening) +
                        "<TITLE seq=\"1\">A&amp;B</TITLE><TITLE seq=\"2\">C</TITLE>"
                        "</NEXTSONGS></LARKSPANSERVER>"));
}

TEST_F(builtinAnswersTest, homeRedirectUsesOnlyCleanWebAddresses) {
    std::string const fallback = webAddresses::defaultHomeAddress;
    // No stream exists yet, so both places show the default home address.
    EXPECT_EQ(str(builtinAnswers::homeRedirect(1)), homeAnswer(fallback, fallback));
    struct row_t {
        char const* url;
        std::string location;
        std::string bodyAddress;
    };
    // Only http and https addresses are used; other schemes and an empty address give the default.
    // Line breaks are removed rather than ending the address, so "Set-Cookie: x=1" stays within
    // the Location line and cannot become a header of its own. In the second row quotes and the
    // ampersand are escaped in the body only.
    row_t const rows[] = {
        {"http://radio.example/", "http://radio.example/", "http://radio.example/"},
        {"https://radio.example/?a=1&b=\"2\"", "https://radio.example/?a=1&b=\"2\"",
         "https://radio.example/?a=1&amp;b=&quot;2&quot;"},
        {"http://radio.example/\r\nSet-Cookie: x=1", "http://radio.example/Set-Cookie: x=1",
         "http://radio.example/Set-Cookie: x=1"},
        {"javascript:alert(1)", fallback, fallback},
        {"ftp://files.example/", fallback, fallback},
        {"", fallback, fallback},
    };
    for (auto const& row : rows) {
        streamData* s = addStream(1, {{"icy-url", row.url}});
        EXPECT_EQ(str(builtinAnswers::homeRedirect(1)), homeAnswer(row.location, row.bodyAddress))
            << row.url;
        // Each row adds stream 1 again with another address, so the source is dropped and the
        // streams are removed before the next round.
        dropSource(s);
        streamData::killAllStreams();
    }
}
