// The front door's table of built-in paths: each spelling of each path reaches the answer it
// names, with the values of the request it needs; a path that needs a sid gets the summary
// page without one; other paths, and other spellings, have no row.
#include "web/frontDoorHandOver.h"

#include "web/builtinAnswers.h"
#include "web/statusPages.h"
#include "webTestHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using webtest::str;

namespace {

// Compares what the front door's table answers with what the answer builders return when called
// directly. Each row goes through findBuiltinPath, then builtinAnswer with the request from
// requestFor, and the two texts must be equal. The stream and its metadata must exist before the
// table is filled, because the expected texts are computed at that moment. The second test covers
// paths for which the lookup must return null.
class frontDoorHandOverTest : public webtest::webFixture {};

// Copies just the text's characters, with no terminating zero.
std::vector<unsigned char> bytesOf(std::string const& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The second value falls back to stream 1 for sid 0 alone: 0 gives 0 and 1, while -2 gives -2
// twice. That is why "/listen.pls" without a sid expects the playlist of stream 1.
frontDoorHandOver::builtinRequest_t requestFor(int sid, std::string const& streamPath) {
    return {sid, sid != 0 ? sid : 1, streamPath, "192.0.2.7"};
}

TEST_F(frontDoorHandOverTest, eachPathReachesItsAnswer) {
    // Stream 2 is used so that an answer made for the fallback stream 1 can't pass for the
    // requested one.
    streamData* s = addStream(2, {{"icy-url", "http://radio.example/"}});
    ASSERT_NE(s, nullptr);
    // The packet needs a second title: "/currentsong" and "/nextsong" must give different texts,
    // or swapped answers would go unnoticed.
    s->addQuilMetadataAtCurrentPosition(
        0x3902, bytesOf("<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>Now</TIT2>"
                        "<extension><title seq=\"1\">Now</title><title seq=\"2\">Later</title>"
                        "<soon>Soon one</soon></extension></metadata>"));
    // Expected wherever a path that needs a sid gets zero or a negative one.
    std::string const summary = str(statusPages::summaryPage());
    struct row_t {
        char const* path;
        int sid;
        char const* streamPath;
        std::string expected;
    };
    // The checks after the table pick rows 1, 10 and 11 by position, so a row inserted before them
    // shifts what they compare.
    row_t const rows[] = {
        {"/index.css", 0, "/stream/1", str(builtinAnswers::styleSheet())},
        {"/index.html", 2, "/stream/2", str(statusPages::indexPage(2))},
        {"/index.html", 0, "/stream/1", summary},
        {"/index.html", -1, "/stream/-1", summary},
        {"/crossdomain.xml", 0, "/stream/1", str(builtinAnswers::crossDomainFile())},
        {"/played.html", 2, "/stream/2", str(statusPages::playedPage(2))},
        {"/played", 2, "/stream/2", str(statusPages::playedPage(2))},
        {"/played", 0, "/stream/1", summary},
        {"/home.html", 2, "/stream/2", str(builtinAnswers::homeRedirect(2))},
        {"/home", 2, "/stream/2", str(builtinAnswers::homeRedirect(2))},
        {"/currentsong", 2, "/stream/2", str(builtinAnswers::currentSong(2, false))},
        {"/nextsong", 2, "/stream/2", str(builtinAnswers::currentSong(2, true))},
        {"/nextsongs", 2, "/stream/2", str(builtinAnswers::nextSongsXML(2))},
        {"/nextsongs", 0, "/stream/1", summary},
        {"/listen.pls", 0, "/stream/1",
         str(builtinAnswers::plsPlaylist(1, "/stream/1", "192.0.2.7"))},
        {"/listen", 2, "/two", str(builtinAnswers::plsPlaylist(2, "/two", "192.0.2.7"))},
        {"/listen.pls", -2, "/stream/-2",
         str(builtinAnswers::plsPlaylist(-2, "/stream/-2", "192.0.2.7"))},
        {"/listen.m3u", 2, "/two", str(builtinAnswers::m3uPlaylist("192.0.2.7"))},
    };
    // The rows are told apart by their answers: the two titles differ, and so do the pages.
    ASSERT_NE(rows[10].expected, rows[11].expected);
    ASSERT_NE(rows[1].expected, summary);
    for (row_t const& row : rows) {
        frontDoorHandOver::builtinPath_t const* found =
            frontDoorHandOver::findBuiltinPath(row.path);
        // A missing row is reported and skipped, since the pointer is dereferenced below and the
        // other rows should still be checked.
        if (found == nullptr) {
            ADD_FAILURE() << row.path << " has no row";
            continue;
        }
        EXPECT_EQ(
            str(frontDoorHandOver::builtinAnswer(*found, requestFor(row.sid, row.streamPath))),
            row.expected)
            << row.path << " sid " << row.sid;
    }
}

TEST_F(frontDoorHandOverTest, otherPathsHaveNoRow) {
    // The lookup is exact: "/Index.html" differs from a known path just in case, "/listen.pls/"
    // just in its final slash, and neither may match. The empty path must give null as well.
    for (char const* path : {"/", "/favicon.ico", "/admin.cgi", "/Index.html", "/index.html/",
                             "/listen.pls/", "/stream/1", ""}) {
        EXPECT_EQ(frontDoorHandOver::findBuiltinPath(path), nullptr) << path;
    }
}

} // namespace
