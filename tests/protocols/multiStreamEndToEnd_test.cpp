// End to end on 127.0.0.1: two streams live at once, a v1 source on stream 1 and a Quillon 2
// source on stream 2, each with its own MP3 (made by ffmpeg) and title. Raw listeners get each
// stream's own bytes, mpv plays both paths with their titles, and the status and
// administration pages show both streams.
#include "support/quil2EndToEndSupport.h"

namespace {

using namespace std::chrono_literals;

// Makes the MP3 files and matches text for the test below. The server, its base port and the page
// and source helpers are not declared here; they come from the inherited fixture.
class multiStreamEndToEnd : public kxtest::quil2EndToEnd {
protected:
    // A sine tone of the frequency as MP3 (128 kbit/s, 44.1 kHz); ffmpeg's errors, else empty.
    static std::string makeTone(const std::string& path, int frequency, int seconds) {
        // The log level keeps ffmpeg quiet unless something goes wrong, so what is collected here
        // is useful as a failure message.
        std::string output;
        const int status = kxtest::runProgram(
            {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             "sine=frequency=" + std::to_string(frequency) +
                 ":sample_rate=44100:duration=" + std::to_string(seconds),
             "-c:a", "libmp3lame", "-b:a", "128k", "-y", path},
            output, 30s);
        // The prefix keeps the result non-empty even when ffmpeg fails without writing a word, so
        // a caller comparing with "" still notices.
        return status == 0 ? std::string() : "ffmpeg failed: " + output;
    }

    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(multiStreamEndToEnd, aV1SourceAndAQuillonSourceFeedTheirOwnStreamsAtOnce) {
    ASSERT_FALSE(kxtest::findProgram("ffmpeg").empty())
        << "ffmpeg is not installed; scripts/test installs it";
    ASSERT_FALSE(kxtest::findProgram("mpv").empty())
        << "mpv is not installed; scripts/test installs it";
    // The order matters: the server's directory is used for the tone files right after this, and
    // both files are complete before start().
    prepare();
    const std::string lowPath = server->directory() + "/low.mp3";
    const std::string highPath = server->directory() + "/high.mp3";
    // Different frequencies give the two files different bytes, which lets a piece of audio be
    // traced to its source further down.
    ASSERT_EQ(makeTone(lowPath, 440, 12), "");
    ASSERT_EQ(makeTone(highPath, 880, 12), "");
    const std::string low = kxtest::readFile(lowPath);
    const std::string high = kxtest::readFile(highPath);
    start();

    // Each title is set before the audio, so that it is in force from the start of the stream.
    kxtest::testEncoder v1(base + 1);
    ASSERT_EQ(v1.login("sourcepass"), "OK2\r\nicy-caps:11\r\n\r\n");
    ASSERT_TRUE(v1.sendHeaders("icy-name:V1 Radio\r\nicy-genre:Rock\r\nicy-pub:0\r\n"
                               "icy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n"));
    // The title request is sent only once, so the stream has to be up first. This polls up to 100
    // times with 20 ms pauses, about two seconds plus the page requests, and goes on without
    // failing if the text never appears.
    for (int i = 0; i < 100 && !contains(page("/index.html?sid=1"), "Stream is up"); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(page("/admin.cgi?pass=sourcepass&mode=updinfo&song=V1%20Song"), "");
    v1.startAudio(low, kxtest::quilBytesPerSecond, 4 * kxtest::quilBytesPerSecond);
    auto quil = quilSource(2);
    // The document is sent in three pieces, with the second ahead of the first, so the title also
    // depends on the server putting them in order. Waiting for the log line below ensures that it
    // is complete before any audio is sent.
    sendDocument(*quil,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>Quil Song"
                 "</TIT2></metadata>",
                 3, {2, 1, 3});
    ASSERT_TRUE(logged(" sid=2] Got complete metadata message type=14594 id=3 span=3"));
    quil->startAudio(high, 4096, kxtest::quilBytesPerSecond, 4 * kxtest::quilBytesPerSecond);

    // Both listeners are held outside the calls that fill them, so the first stays connected while
    // the second joins and is read.
    std::unique_ptr<kxtest::rawListener> one;
    std::unique_ptr<kxtest::rawListener> two;
    ASSERT_EQ(v1Head(one, "/stream/1/", false).rfind("ICY 200 OK", 0), 0u);
    ASSERT_EQ(v1Head(two, "/stream/2/", false).rfind("ICY 200 OK", 0), 0u);
    const std::string fromOne = one->body(20000);
    const std::string fromTwo = two->body(20000);
    // The sizes must be checked before the searches: find() locates an empty string in any text,
    // so a listener that got nothing would otherwise pass.
    ASSERT_EQ(fromOne.size(), 20000u);
    ASSERT_EQ(fromTwo.size(), 20000u);
    // A listener may join anywhere in the stream, so its bytes are searched for in the whole file.
    // They must match as one unbroken run of 20000 bytes, about 1.25 s at 128 kbit/s; a gap or a
    // byte from elsewhere would break the match.
    EXPECT_NE(low.find(fromOne), std::string::npos) << "stream 1 plays the v1 source's file";
    EXPECT_NE(high.find(fromTwo), std::string::npos) << "stream 2 plays the Quillon source's file";

    const std::string url = "http://127.0.0.1:" + std::to_string(base);
    const std::pair<std::string, std::string> plays[] = {{"/stream/1/", "V1 Song"},
                                                         {"/stream/2/", "Quil Song"}};
    for (const auto& play : plays) {
        std::string output;
        // mpv stops by itself after two seconds of audio, so a zero status and the end-of-file
        // line mean it played that far; the 20 s limit is for a player that gets stuck.
        EXPECT_EQ(kxtest::runProgram({"mpv", "--no-config", "--no-video", "--ao=null",
                                      "--ao-null-untimed", "--length=2", url + play.first},
                                     output, 20s),
                  0)
            << output;
        EXPECT_TRUE(contains(output, "(+) Audio --aid=1 (mp3")) << output;
        EXPECT_TRUE(contains(output, "icy-title: " + play.second)) << output;
        EXPECT_TRUE(contains(output, "Exiting... (End of file)")) << output;
    }

    // Both sources are still in scope here, so the pages are read before either is destroyed.
    const std::string status1 = page("/index.html?sid=1");
    const std::string status2 = page("/index.html?sid=2");
    EXPECT_TRUE(contains(status1, "Stream is up at 128 kbps")) << status1;
    EXPECT_TRUE(contains(status1, "V1 Radio") && contains(status1, "V1 Song")) << status1;
    EXPECT_TRUE(contains(status2, "Stream is up at 128 kbps")) << status2;
    EXPECT_TRUE(contains(status2, "Quil Radio") && contains(status2, "Quil Song")) << status2;
    EXPECT_FALSE(contains(status2, "V1 Song")) << "each stream has its own title";
    const std::string summary = page("/index.html");
    EXPECT_TRUE(contains(summary, "Total Available Streams: 2")) << summary;
    const std::string admin = page("/admin.cgi?sid=0&pass=adminpass");
    EXPECT_TRUE(contains(admin, "Total Available Streams: 2")) << admin;
    EXPECT_TRUE(contains(admin, ">Stream #1</a>") && contains(admin, ">Stream #2</a>")) << admin;
    // The first element spells out the pair type because the list's type is deduced from it; the
    // bare braces of the second rely on that.
    for (const auto& [sid, title] :
         {std::pair<std::string, std::string>{"1", "V1 Song"}, {"2", "Quil Song"}}) {
        const std::string streamPage = page("/admin.cgi?sid=" + sid + "&pass=adminpass");
        EXPECT_TRUE(contains(streamPage, "Stream is up at 128 kbps")) << streamPage;
        EXPECT_TRUE(contains(streamPage, title)) << streamPage;
    }
}

} // namespace
