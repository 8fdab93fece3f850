// End to end on the real binary over 127.0.0.1: an encoder's title update reaches a raw v1
// listener and a real player as the next metadata block and ends in the W3C log; mpg123 plays
// the stream from both playlists; the status and administrator pages render in headless
// Chromium with the texts a reader sees.
#include "foundation/urlUtils.h"
#include "liveServer.h"
#include "support/browserSession.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <fstream>

using livetest::httpGet;
using livetest::percentEncoded;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A few seconds of real MPEG audio at 128 kbps, made by ffmpeg when it is installed; else a
// synthetic byte pattern (enough for the raw listener, not for a player).
std::string testAudio(const std::string& folder, bool& real) {
    real = false;
    std::string ffmpeg = kxtest::findProgram("ffmpeg");
    if (!ffmpeg.empty()) {
        std::string file = folder + "/tone.mp3";
        livetest::runAndCapture({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                 "sine=frequency=440:duration=4", "-ac", "2", "-ar", "44100",
                                 "-b:a", "128k", "-f", "mp3", "-y", file},
                                60);
        std::string bytes = kxtest::readFile(file);
        if (bytes.size() > 16384) {
            real = true;
            return bytes;
        }
    }
    std::string bytes(65536, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    return bytes;
}

// Waits until the pages report stream 1 up.
bool waitForSource(int port) {
    for (int i = 0; i < 100; ++i) {
        if (contains(httpGet(port, "/index.html?sid=1"), "Stream is up at")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Sets the title of stream 1 the way an encoder does; the server answers nothing.
std::string updateTitle(int port, const std::string& title) {
    return httpGet(port, "/admin.cgi?pass=sourcepass&mode=updinfo&song=" + percentEncoded(title));
}

// The metadata block that carries the text: the text, then NUL bytes up to a 16-byte unit.
std::string paddedBlock(const std::string& text) {
    std::string block = text;
    block.resize((text.size() + 15) / 16 * 16, '\0');
    return block;
}

// Reads blocks until one is not empty (at most limit blocks); counts the empty ones before it.
std::string nextTitleBlock(livetest::icyListener& listener, int limit, int& emptyBefore) {
    emptyBefore = 0;
    std::string block;
    for (int i = 0; i < limit; ++i) {
        if (!listener.nextBlock(block)) {
            return "<closed>";
        }
        if (!block.empty()) {
            return block;
        }
        ++emptyBefore;
    }
    return "<none>";
}

bool waitForFileText(const std::string& path, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
        if (contains(kxtest::readFile(path), text)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

const char encoderHeaders[] =
    "icy-name:Test <i>Radio</i>\r\nicy-genre:Jazz & Blues\r\nicy-br:128\r\n"
    "icy-url:http://radio.example/\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\n";

} // namespace

class webEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (kxtest::serverBinary().empty()) {
            GTEST_SKIP() << "no server binary";
        }
        ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
        audio = testAudio(server.directory(), realAudio);
        encoder.reset(
            new livetest::testEncoder(server.portBase() + 1, "sourcepass", encoderHeaders, audio));
        ASSERT_TRUE(encoder->loggedIn());
        ASSERT_TRUE(waitForSource(server.portBase()));
    }
    void TearDown() override { encoder.reset(); }

    kxtest::serverProcess server;
    std::string audio;
    bool realAudio = false;
    std::unique_ptr<livetest::testEncoder> encoder;
};

TEST_F(webEndToEnd, titleUpdateReachesARawListenerAsTheNextBlock) {
    int const port = server.portBase();
    livetest::icyListener listener(port);
    ASSERT_NE(listener.metaint, 0u) << listener.head;
    std::string block;
    ASSERT_TRUE(listener.nextBlock(block));

    std::string const first = "Artist - First 'one'";
    EXPECT_EQ(updateTitle(port, first), "");
    int empty = 0;
    EXPECT_EQ(nextTitleBlock(listener, 400, empty), paddedBlock("StreamTitle='" + first + "';"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(listener.nextBlock(block));
        EXPECT_EQ(block, "") << "the title is sent once, then zero-length blocks";
    }

    std::string const second = "Second & last";
    EXPECT_EQ(updateTitle(port, second), "");
    EXPECT_EQ(nextTitleBlock(listener, 400, empty), paddedBlock("StreamTitle='" + second + "';"));
}

TEST_F(webEndToEnd, theTitleThatEndedGetsItsW3CLine) {
    int const port = server.portBase();
    livetest::icyListener listener(port);
    ASSERT_NE(listener.metaint, 0u) << listener.head;
    int empty = 0;
    EXPECT_EQ(updateTitle(port, "Ended title"), "");
    EXPECT_EQ(nextTitleBlock(listener, 400, empty), paddedBlock("StreamTitle='Ended title';"));
    EXPECT_EQ(updateTitle(port, "Following title"), "");
    EXPECT_EQ(nextTitleBlock(listener, 400, empty), paddedBlock("StreamTitle='Following title';"));
    std::string const w3c = server.directory() + "/kx_w3c.log";
    EXPECT_TRUE(waitForFileText(w3c, " /stream?title=" + urlUtils::escapeURI("Ended title") +
                                         " 200 " + urlUtils::escapeURI("rawtest/1.0") + " "))
        << kxtest::readFile(w3c);
}

TEST_F(webEndToEnd, aPlayerShowsTheTitle) {
    std::string const player = kxtest::findProgram("mpg123");
    if (player.empty() || !realAudio) {
        GTEST_SKIP() << "mpg123 and ffmpeg are needed";
    }
    int const port = server.portBase();
    EXPECT_EQ(updateTitle(port, "Player Visible Title"), "");
    std::string const shown = livetest::runAndCapture(
        {player, "-t", "-n", "300", "http://127.0.0.1:" + std::to_string(port) + "/"}, 30, true);
    EXPECT_TRUE(contains(shown, "Player Visible Title")) << shown;
}

// mpg123 -@ takes a playlist only when its content type names a playlist it knows: both
// playlists lead it to the stream, which it decodes.
TEST_F(webEndToEnd, mpg123PlaysTheStreamFromBothPlaylists) {
    std::string const player = kxtest::findProgram("mpg123");
    ASSERT_FALSE(player.empty()) << "mpg123 is not installed; scripts/test installs it";
    ASSERT_TRUE(realAudio) << "ffmpeg is needed for the audio; scripts/test installs it";
    int const port = server.portBase();
    std::pair<char const*, char const*> const playlists[] = {
        {"/listen.m3u", "Content-Type:audio/x-mpegurl\r\n"},
        {"/listen.pls", "Content-Type:audio/x-scpls\r\n"},
    };
    for (auto const& [path, type] : playlists) {
        EXPECT_TRUE(contains(httpGet(port, path), type)) << path;
        std::string const shown = livetest::runAndCapture(
            {player, "-t", "-n", "100", "-@", "http://127.0.0.1:" + std::to_string(port) + path},
            30, true);
        EXPECT_FALSE(contains(shown, "error")) << path << "\n" << shown;
        EXPECT_TRUE(contains(shown, "MPEG 1.0 L III")) << path << "\n" << shown;
        EXPECT_TRUE(contains(shown, "Playing MPEG stream 1 of 1")) << path << "\n" << shown;
        EXPECT_TRUE(contains(shown, " finished.")) << path << "\n" << shown;
    }
}

TEST_F(webEndToEnd, pagesRenderInAHeadlessBrowser) {
    std::string const browser = kxtest::browserSession::findBrowser();
    if (browser.empty()) {
        GTEST_SKIP() << "chromium is needed";
    }
    int const port = server.portBase();
    std::string const base = "http://127.0.0.1:" + std::to_string(port);
    livetest::icyListener listener(port, "Player<b>X</b>");
    ASSERT_NE(listener.metaint, 0u);
    std::string const markup = "<b id=\"injected\">Bold</b> & <script>document.title='x'</script>";
    EXPECT_EQ(updateTitle(port, markup), "");

    struct page_t {
        std::string target;
        std::vector<std::string> visible;
    };
    page_t const pages[] = {
        {"/index.html?sid=1",
         {"Stream is up at 128 kbps with 1 of 32 listeners (1 unique)",
          "Stream Title: Test <i>Radio</i>", "Stream Genre: Jazz & Blues",
          "Current Song: " + markup, "Server is currently up and private"}},
        {"/played.html?sid=1", {"Played @ Song Title", markup + " Current Song"}},
        {"/index.html",
         {"Larkspan Vantor Summary", "Total Available Streams: 1", "Stream #1 (Admin Login)"}},
        {"/admin.cgi?sid=1&pass=adminpass",
         {"Larkspan Listeners and Status", "Listener List", "Player<b>X</b>",
          "Stream is up at 128 kbps with 1 of 32 listeners", "Kick Ban Ban Reserve",
          "Source: 127.0.0.1 [ kick ]"}},
        {"/admin.cgi?sid=0&pass=adminpass",
         {"Larkspan Vantor Administrator Summary", "Total Available Streams: 1",
          "Summary | Listeners | Song History | Stream Metadata",
          "Reload All Stream Configuration(s): [ Update ] [ Forced ]"}},
    };
    for (auto const& page : pages) {
        std::string const dom = livetest::browserDocument(browser, base + page.target);
        std::string const text = livetest::visibleText(dom);
        for (auto const& expected : page.visible) {
            EXPECT_TRUE(contains(text, expected)) << page.target << " lacks: " << expected << "\n"
                                                  << text;
        }
        EXPECT_FALSE(contains(dom, "<b id=\"injected\">")) << page.target;
        EXPECT_FALSE(contains(dom, "<script>")) << page.target;
        EXPECT_FALSE(contains(dom, "<i>Radio")) << page.target;
    }
    EXPECT_EQ(httpGet(port, "/admin.cgi?sid=1&pass=sourcepass").substr(0, 25),
              "HTTP/1.0 401 Unauthorized");
}
