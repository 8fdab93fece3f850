// Which stream a request path or an RTMP play name names, against a small set of stream
// configurations.
#include "protocols/streamPath.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Streams 2 and 5 share "/jazz", so rows expecting 2 also pin that the lower ID wins. Stream 4's
// path looks like a request for stream 9, so rows expecting 4 pin that a configured path goes
// before the number in it.
config::streamConfigs_t twoConfiguredStreams() {
    config::streamConfigs_t streams;
    streams[2].ID = 2;
    streams[2].path = "/jazz";
    streams[4].ID = 4;
    streams[4].path = "/stream/9/x";
    streams[5].ID = 5;
    streams[5].path = "/jazz";
    return streams;
}

// An id of 0 means that no stream matches; explicitly can still be true then, as for "/stream/x".
struct path_t {
    const char* path;
    uint32_t id;
    bool explicitly;
};

// The row as a test name shows it.
void PrintTo(const path_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << p.path;
}

class resolvesStreamPath : public ::testing::TestWithParam<path_t> {};

TEST_P(resolvesStreamPath, toItsStream) {
    const streamPathMatch_t match = streamFromPath(GetParam().path, twoConfiguredStreams());
    EXPECT_EQ(match.streamID, GetParam().id) << GetParam().path;
    EXPECT_EQ(match.namedExplicitly, GetParam().explicitly) << GetParam().path;
}

// A path without "/stream/" that matches no configuration falls back to stream 1. The number after
// "/stream/" is not checked against the configuration: 12 comes back though no stream 12 is set
// up.
INSTANTIATE_TEST_SUITE_P(
    table, resolvesStreamPath,
    ::testing::Values(path_t{"/", 1, false}, path_t{"/anything.mp3", 1, false},
                      path_t{"/stream/3/;stream.mp3", 3, true}, path_t{"/stream/x", 0, true},
                      // beyond int: no stream, not stream 2 by wrapping
                      path_t{"/stream/4294967298/", 0, true}, path_t{"/a/stream/12", 12, true},
                      path_t{"/jazz", 2, false}, path_t{"/stream/9/x", 4, true}));

struct playName_t {
    const char* name;
    uint32_t id;
};

// Unlike a request path, an unknown play name gives 0 and not stream 1; only an empty one gives 1.
// The query is cut off first, so "?x" counts as empty. 2147483648 is one more than a 32-bit int
// holds.
TEST(streamFromPlayName, namesAStreamByNumberPathOrNothing) {
    config::streamConfigs_t streams = twoConfiguredStreams();
    streams[6].ID = 6;
    streams[6].path = "radio"; // configured without its "/"
    const playName_t rows[] = {
        {"", 1},
        {"1", 1},
        {"2", 2},
        {"07", 7},
        {"jazz", 2},
        {"/jazz", 2},
        {"stream/9/x", 4},
        {"radio", 6},
        {"/radio", 6},
        {"blues", 0},
        {"1a", 0},
        {"-1", 0},
        {"2147483648", 0},
        {"mp3:jazz", 0},
        {"0", 0},
        {"2?token=x", 2},
        {"jazz?a=1&b=2", 2},
        {"?x", 1},
        {"blues?2", 0},
    };
    for (const playName_t& row : rows) {
        EXPECT_EQ(streamFromPlayName(row.name, streams), row.id) << '"' << row.name << '"';
    }
}

// An empty play name stands for the connect's application, else the path of its tcUrl.
TEST(rtmpPlayName, anEmptyPlayNameIsTheApplicationOrTheTcUrlPath) {
    // The rows follow the order of choice: the play name without its query, then the application
    // without query or closing slash, then the tcUrl path without its leading slash. "?token=1" is
    // empty once cut, so the application "two" is used.
    const struct {
        const char* play;
        const char* app;
        const char* tcUrl;
        const char* name;
    } rows[] = {
        {"1", "live", "rtmp://h:8000/live", "1"},
        {"jazz?x=1", "live", "rtmp://h/live", "jazz"},
        {"", "two", "rtmp://h:8000/two", "two"},
        {"", "two/", "rtmp://h/two/", "two"},
        {"", "two?token=1", "rtmp://h/two?token=1", "two"},
        {"?token=1", "two", "rtmp://h/two", "two"},
        {"", "", "rtmp://h:8000/stream/3", "stream/3"},
        {"", "", "rtmp://h:8000", ""},
        {"", "", "rtmp://h:8000/", ""},
        {"", "", "", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rtmpPlayName(row.play, row.app, row.tcUrl), uniString::utf8(row.name))
            << '"' << row.play << "\" \"" << row.app << "\" \"" << row.tcUrl << '"';
    }
    // Both steps chained: the application "jazz" becomes the play name, which matches "/jazz" of
    // stream 2.
    config::streamConfigs_t streams = twoConfiguredStreams();
    EXPECT_EQ(streamFromPlayName(rtmpPlayName("", "jazz", "rtmp://h/jazz"), streams), 2u);
}

} // namespace
