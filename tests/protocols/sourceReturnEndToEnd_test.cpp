// End to end on 127.0.0.1: a source leaves a stream that has a backup file and another source
// takes the stream over. Listeners that played the backup meanwhile go on at the returning
// source's first write: nothing they heard before the loss comes again. A v1 player read from a
// raw socket (its audio, its titles and its W3C lines), and real players on the real binary:
// mpv on the v1 stream and ffmpeg on the RTMP stream, each hearing the first source's tone, the
// backup file's tone and the returning source's tone, never the first tone after the backup.
#include "support/icyStreamParser.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr size_t bytesPerSecond = 16000; // 128 kbit/s
const std::string ok2 = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string sourceHeaders = "icy-name:Returns\r\nicy-pub:0\r\nicy-br:128\r\n"
                                  "content-type:audio/mpeg\r\n\r\n";

class sourceReturnEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
    }

    void start(const std::string& backup) {
        server = std::make_unique<kxtest::serverProcess>(
            std::vector<std::string>{"backupfile=" + files / "backup.mp3"});
        tempFolder::write(files / "backup.mp3", backup);
        base = server->portBase();
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
        ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
    }

    // A v1 source feeding the audio at its rate into stream 1.
    std::unique_ptr<kxtest::testEncoder> source(const std::string& audio) {
        auto encoder = std::make_unique<kxtest::testEncoder>(base + 1);
        EXPECT_EQ(encoder->login("sourcepass"), ok2);
        EXPECT_TRUE(encoder->sendHeaders(sourceHeaders));
        encoder->startAudio(audio, bytesPerSecond, bytesPerSecond / 4);
        return encoder;
    }

    // The title of stream 1, as an encoder sets it; the server answers nothing.
    void setTitle(const std::string& title) {
        kxtest::rawListener update(base, "GET /admin.cgi?pass=sourcepass&mode=updinfo&song=" +
                                             title + " HTTP/1.0\r\n\r\n");
        update.untilClosed(2s);
    }

    // Until the source sent everything; then it leaves.
    static void finishAndLeave(kxtest::testEncoder& encoder, size_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (encoder.audioSent() < bytes && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        encoder.stop();
        encoder.close();
    }

    tempFolder files;
    std::unique_ptr<kxtest::serverProcess> server;
    int base = 0;
};

// Where the 64 bytes at from of piece lie in audio; npos when they are not there.
size_t findPiece(const std::string& audio, const std::string& piece, size_t from) {
    return audio.find(piece.substr(from, 64));
}

TEST_F(sourceReturnEndToEnd, aV1PlayerBackFromTheBackupHearsTheReturningSourceOnlyWithItsTitle) {
    const std::string first = kxtest::randomBytes(bytesPerSecond * 3, 1);
    const std::string backup = kxtest::randomBytes(20000, 2);
    const std::string second = kxtest::randomBytes(bytesPerSecond * 3, 3);
    start(backup);
    auto a = source(first);
    ASSERT_TRUE(server->waitForLogLine("] Larkspan source connection"));
    setTitle("First%20Song");

    kxtest::rawListener player(base, "GET / HTTP/1.0\r\nIcy-MetaData: 1\r\n"
                                     "User-Agent: RawPlayer/1\r\n\r\n");
    ASSERT_EQ(player.head().rfind("ICY 200 OK", 0), 0u);
    std::string received = player.takeRest();
    finishAndLeave(*a, first.size());
    // The backup file plays (at the stream's rate) for a second and a half.
    kxtest::readFor(player.socket(), 1500ms, received);

    auto b = source(second);
    setTitle("Second%20Song");
    kxtest::readFor(player.socket(), 2500ms, received);

    kxtest::icyStreamParser parsed(8192);
    parsed.feed(received);
    ASSERT_EQ(parsed.error, "");
    const std::string& audio = parsed.audio;
    const size_t backupBegins = findPiece(audio, backup, 0);
    ASSERT_NE(backupBegins, std::string::npos) << "the backup file played";
    const size_t secondBegins = findPiece(audio, second, 0);
    ASSERT_NE(secondBegins, std::string::npos) << "the returning source is heard from its start";
    EXPECT_GT(secondBegins, backupBegins);
    // Nothing of the first source between the backup file and the returning source's audio:
    // every piece of 64 bytes there is the backup file's (which loops).
    const std::string loops = backup + backup;
    for (size_t at = backupBegins; at + 64 <= secondBegins; at += 64) {
        ASSERT_NE(loops.find(audio.substr(at, 64)), std::string::npos)
            << "audio that is not the backup file's at byte " << at << " of the backup's "
            << secondBegins - backupBegins;
    }
    // And nothing of it after: the returning source's bytes follow in order.
    EXPECT_EQ(audio.compare(secondBegins, audio.size() - secondBegins, second, 0,
                            audio.size() - secondBegins),
              0);

    // The titles: the first, the backup's empty one, the second; the first never comes again.
    size_t firstTitles = 0;
    bool secondSeen = false;
    for (const std::string& block : parsed.blocks) {
        if (block == "StreamTitle='First Song';") {
            ++firstTitles;
            EXPECT_FALSE(secondSeen) << "the old title came back";
        }
        secondSeen = secondSeen || block == "StreamTitle='Second Song';";
    }
    EXPECT_EQ(firstTitles, 1u);
    EXPECT_TRUE(secondSeen);

    ::shutdown(player.socket(), SHUT_RDWR); // the listener finds it at its next send
    ASSERT_TRUE(server->waitForLogLine("Larkspan 1 client connection closed"));
    b->stop();
    // The W3C lines: the span of the first title, ended by the backup file; the second title's
    // (with the backup's bytes, whose title was empty) when the player left. No second span of
    // the first title.
    std::this_thread::sleep_for(200ms);
    const std::string w3c = tempFolder::read(server->directory() + "/kx_w3c.log");
    const size_t firstLine = w3c.find("/stream?title=First%20Song ");
    ASSERT_NE(firstLine, std::string::npos) << w3c;
    EXPECT_EQ(w3c.find("/stream?title=First%20Song ", firstLine + 1), std::string::npos) << w3c;
    EXPECT_LT(firstLine, w3c.find("/stream?title=Second%20Song ")) << w3c;
}

// A sine tone as MP3 frames alone (128 kbit/s, 44.1 kHz), without the tag and the information
// frame an encoder puts at a file's start, which a player takes for the start of another file
// when the server switches to the backup file in the middle of a stream.
std::string toneMP3(const std::string& path, int seconds, int hertz) {
    std::string output;
    const int status = kxtest::runProgram(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(hertz) +
             ":sample_rate=44100:duration=" + std::to_string(seconds),
         "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0", "-write_xing", "0", "-y",
         path},
        output, 30s);
    return status == 0 ? std::string() : output;
}

// The frequency of a tone in each tenth of a second of 44.1 kHz mono samples, by its zero
// crossings, as a letter: the first source's 440 Hz 'A', the backup's 660 Hz 'B', the returning
// source's 880 Hz 'C', anything else '?'.
std::string tonesOf(const std::string& pcm) {
    const size_t samples = pcm.size() / 2;
    constexpr size_t window = 4410;
    std::string tones;
    for (size_t at = 0; at + window <= samples; at += window) {
        int crossings = 0;
        int16_t previous = 0;
        for (size_t i = 0; i < window; ++i) {
            int16_t sample;
            std::memcpy(&sample, pcm.data() + 2 * (at + i), 2);
            if (i > 0 && (sample < 0) != (previous < 0)) {
                ++crossings;
            }
            previous = sample;
        }
        const int hertz = crossings * 5;
        char tone = '?';
        for (const auto& [letter, frequency] :
             std::vector<std::pair<char, int>>{{'A', 440}, {'B', 660}, {'C', 880}}) {
            if (hertz > frequency - 60 && hertz < frequency + 60) {
                tone = letter;
            }
        }
        tones += tone;
    }
    return tones;
}

TEST_F(sourceReturnEndToEnd, mpvAndFfmpegHearTheReturningSourceAfterTheBackupNotTheOldAudio) {
    for (const char* program : {"ffmpeg", "mpv", "timeout"}) {
        ASSERT_FALSE(kxtest::findProgram(program).empty())
            << program << " is not installed; scripts/test installs it";
    }
    const std::string firstFile = files / "first.mp3";
    const std::string backupFile = files / "backup-tone.mp3";
    const std::string secondFile = files / "second.mp3";
    ASSERT_EQ(toneMP3(firstFile, 6, 440), "");
    ASSERT_EQ(toneMP3(backupFile, 3, 660), "");
    ASSERT_EQ(toneMP3(secondFile, 8, 880), "");
    start(tempFolder::read(backupFile));
    const std::string first = tempFolder::read(firstFile);
    auto a = source(first);
    ASSERT_TRUE(server->waitForLogLine("] Larkspan source connection"));
    std::this_thread::sleep_for(1s);

    // Each player records until it is stopped: the first tone, the backup's, the second. (mpv's
    // file output holds back 65536 samples, which its stop drops: at 44.1 kHz a second and a
    // half.)
    const std::string v1PCM = server->directory() + "/mpv.pcm";
    const std::string rtmpPCM = server->directory() + "/ffmpeg.pcm";
    kxtest::backgroundProgram mpv({"timeout", "-s", "INT", "13", "mpv", "--no-config", "--no-video",
                                   "--ao=pcm", "--ao-pcm-file=" + v1PCM, "--ao-pcm-waveheader=no",
                                   "--audio-format=s16", "--audio-channels=mono",
                                   "--audio-samplerate=44100",
                                   "http://127.0.0.1:" + std::to_string(base) + "/"},
                                  server->directory() + "/mpv.txt");
    kxtest::backgroundProgram ffmpeg({"timeout", "-s", "INT", "13", "ffmpeg", "-nostdin", "-v",
                                      "error", "-i",
                                      "rtmp://127.0.0.1:" + std::to_string(base) + "/live/1", "-f",
                                      "s16le", "-ac", "1", "-ar", "44100", "-y", rtmpPCM},
                                     server->directory() + "/ffmpeg.txt");
    ASSERT_TRUE(mpv.started());
    ASSERT_TRUE(ffmpeg.started());
    finishAndLeave(*a, first.size());
    std::this_thread::sleep_for(2500ms); // the backup file plays
    auto b = source(tempFolder::read(secondFile));
    mpv.finish(30s);
    ffmpeg.finish(30s);
    b->stop();

    for (const auto& [player, pcm] :
         std::vector<std::pair<std::string, std::string>>{{"mpv", v1PCM}, {"ffmpeg", rtmpPCM}}) {
        SCOPED_TRACE(player);
        const std::string tones = tonesOf(tempFolder::read(pcm));
        const size_t backupHeard = tones.find("BBBB");
        ASSERT_NE(backupHeard, std::string::npos) << tones;
        EXPECT_LT(tones.find("AAAA"), backupHeard) << tones;
        EXPECT_NE(tones.find("CCCC", backupHeard), std::string::npos)
            << "the returning source is heard: " << tones;
        EXPECT_EQ(tones.find('A', backupHeard), std::string::npos)
            << "the first source's tone after the backup: " << tones;
    }
}

} // namespace
