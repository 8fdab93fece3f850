// End to end on 127.0.0.1: the real kx_rado2 binary serving RTMP listeners from streams fed by
// real encoders (shout with MP3, ffmpeg's ADTS AAC through a v1 source) and from an AAC media
// file, to the real players from Debian (ffmpeg, ffprobe, rtmpdump, mpv, gst-launch rtmpsrc and
// rtmp2src): they decode without an error line at the pace of the audio, their audio is the
// stream's (the same samples a v1 listener decodes to), rtmpdump's audio tags are the source's
// frames with continuous timestamps, and the statistics page and the W3C log count the RTMP
// listener. Every hostile connection must end with its error line while a v1 listener on the same
// server keeps receiving the source's bytes; a banned address gets no handshake.
#include "support/loopbackSockets.h"
#include "support/quil2Encoder.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"
#include "support/tempFolder.h"

#include "rtmpTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace rtmptest;

constexpr size_t bytesPerSecond = 16000;
const std::string ok2 = "OK2\r\nicy-caps:11\r\n\r\n";
// Two tones that glide, one a channel: no stretch of their samples repeats, so a piece of what
// one player decoded is found once in what another decoded.
const std::string glidingTones = "aevalsrc=0.4*sin(2*PI*(200+40*t)*t)|0.4*sin(2*PI*(330+25*t)*t)"
                                 ":s=44100:d=";

// A socket to the server's port from the address, commands sent as they are written.
int openFrom(const std::string& address, int port) {
    const int fd = kxtest::connectFrom(address, port);
    const int on = 1;
    if (fd >= 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    return fd;
}

// True when the server closes the connection within the time; what it sent meanwhile goes
// to received.
bool closedByServer(int fd, std::string& received, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return true; // closed, or reset by the server
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    return false;
}

std::string nestedConnect(size_t depth) {
    std::string body = amfString("connect") + amfNumber(1);
    for (size_t i = 0; i < depth; ++i) {
        body += std::string("\x03\x00\x01"
                            "a",
                            4);
    }
    body += std::string("\x03\x00\x00\x09", 4);
    for (size_t i = 0; i < depth; ++i) {
        body += std::string("\x00\x00\x09", 3);
    }
    return command(body);
}

// The audio tag payloads of an FLV file and their timestamps, in order; error tells what did
// not parse.
struct flvTag_t {
    uint32_t timestamp;
    std::string payload;
};
std::vector<flvTag_t> flvAudioTags(const std::string& flv, std::string& error) {
    std::vector<flvTag_t> tags;
    if (flv.size() < 13 || flv.compare(0, 3, "FLV") != 0) {
        error = "no FLV header";
        return tags;
    }
    size_t at = readBE(flv, 5, 4) + 4; // the header, then the first previous-tag size
    while (at + 11 <= flv.size()) {
        const int type = static_cast<unsigned char>(flv[at]);
        const size_t size = readBE(flv, at + 1, 3);
        if (at + 11 + size + 4 > flv.size()) {
            break; // the last tag, cut where the dump was stopped
        }
        const uint32_t timestamp =
            readBE(flv, at + 4, 3) |
            (static_cast<uint32_t>(static_cast<unsigned char>(flv[at + 7])) << 24);
        if (type == 8) {
            tags.push_back({timestamp, flv.substr(at + 11, size)});
        }
        at += 11 + size + 4;
    }
    return tags;
}

// ADTS frames of a file: each header's length field.
std::vector<std::string> adtsFrames(const std::string& file) {
    std::vector<std::string> frames;
    for (size_t at = 0; at + 7 <= file.size();) {
        const size_t length = ((static_cast<unsigned char>(file[at + 3]) & 3u) << 11) |
                              (static_cast<unsigned char>(file[at + 4]) << 3) |
                              (static_cast<unsigned char>(file[at + 5]) >> 5);
        if (static_cast<unsigned char>(file[at]) != 0xFF || length < 7) {
            break;
        }
        frames.push_back(file.substr(at, length));
        at += length;
    }
    return frames;
}

class rtmpEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
        for (const char* program :
             {"ffmpeg", "ffprobe", "rtmpdump", "mpv", "gst-launch-1.0", "shout", "curl"}) {
            ASSERT_FALSE(kxtest::findProgram(program).empty())
                << program << " is not installed; scripts/test installs it";
        }
    }

    // The server; a small ring keeps the start burst of a new listener to a second or so, so
    // that a player's run takes about the time of the audio it plays.
    void start(const std::vector<std::string>& extra = {}, const std::string& banFile = "") {
        std::vector<std::string> lines = {"fixedbuffersize=65536"};
        lines.insert(lines.end(), extra.begin(), extra.end());
        server = std::make_unique<kxtest::serverProcess>(lines);
        if (!banFile.empty()) {
            tempFolder::write(server->directory() + "/kx_serv.ban", banFile);
        }
        base = server->portBase();
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
        ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
    }

    // Encodes the gliding tones with ffmpeg's arguments into the test's folder.
    std::string encode(const std::string& name, int seconds,
                       const std::vector<std::string>& codec) {
        const std::string path = files / name;
        std::vector<std::string> argv = {
            "ffmpeg",    "-nostdin", "-hide_banner",
            "-loglevel", "error",    "-f",
            "lavfi",     "-i",       glidingTones + std::to_string(seconds)};
        argv.insert(argv.end(), codec.begin(), codec.end());
        argv.push_back("-y");
        argv.push_back(path);
        std::string output;
        EXPECT_EQ(kxtest::runProgram(argv, output, 120s), 0) << output;
        return path;
    }
    std::string mp3(int seconds) {
        return encode("tone.mp3", seconds, {"-c:a", "libmp3lame", "-b:a", "128k"});
    }
    std::string adts(int seconds) {
        return encode("tone.aac", seconds, {"-c:a", "aac", "-b:a", "128k", "-f", "adts"});
    }

    // shout streams the MP3 file into stream 1; waits until a v1 listener hears it.
    std::unique_ptr<kxtest::backgroundProgram> shout(const std::string& file) {
        auto program = std::make_unique<kxtest::backgroundProgram>(
            std::vector<std::string>{"shout", "--proto", "icy", "--usage", "audio", "--format",
                                     "mp3", "-H", "127.0.0.1", "-P", std::to_string(base), "--pass",
                                     "sourcepass", "--tls-mode", "disabled", "--station-name",
                                     "Shout Radio"},
            server->directory() + "/shout.txt", file);
        EXPECT_TRUE(program->started());
        EXPECT_TRUE(onTheAir());
        return program;
    }

    // The bytes go into stream 1 through a v1 source with this content type, at their rate.
    std::unique_ptr<kxtest::testEncoder> feed(const std::string& bytes,
                                              const std::string& contentType) {
        auto encoder = std::make_unique<kxtest::testEncoder>(base + 1);
        EXPECT_EQ(encoder->login("sourcepass"), ok2);
        EXPECT_TRUE(encoder->sendHeaders(
            "icy-name:E2E\r\nicy-pub:0\r\ncontent-type:" + contentType + "\r\n\r\n"));
        encoder->startAudio(bytes, bytesPerSecond, bytesPerSecond / 2);
        EXPECT_TRUE(onTheAir());
        return encoder;
    }

    bool onTheAir() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            kxtest::rawListener probe(base, "GET / HTTP/1.0\r\nUser-Agent: Probe/1\r\n\r\n");
            if (probe.head().rfind("ICY 200 OK", 0) == 0) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    bool logged(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
        return server->waitForLogLine(text, timeout);
    }

    std::string url(const std::string& name = "1") const {
        return "rtmp://127.0.0.1:" + std::to_string(base) + "/live/" + name;
    }

    // rtmpdump of a live stream does not stop by itself (--stop asks the server, which plays
    // a live stream on): it is ended after the seconds, as a user would end it.
    std::vector<flvTag_t> dump(int seconds, std::string& output) {
        const std::string out = server->directory() + "/out.flv";
        kxtest::runProgram({"timeout", "-s", "TERM", std::to_string(seconds), "rtmpdump", "--live",
                            "-r", url(), "-o", out, "--stop", std::to_string(seconds)},
                           output, std::chrono::seconds(seconds + 20));
        std::string error;
        std::vector<flvTag_t> tags = flvAudioTags(tempFolder::read(out), error);
        EXPECT_EQ(error, "") << output;
        return tags;
    }

    tempFolder files;
    // ffmpeg decodes 10 s of the stream; the seconds it took (a failed run has its status in
    // output).
    double decodeTenSeconds(std::string& output) const {
        const auto begun = std::chrono::steady_clock::now();
        const int status = kxtest::runProgram(
            {"ffmpeg", "-nostdin", "-v", "error", "-i", url(), "-t", "10", "-f", "null", "-"},
            output, 60s);
        if (status != 0) {
            output += "(ffmpeg ended with " + std::to_string(status) + ")";
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    }

    std::unique_ptr<kxtest::serverProcess> server;
    int base = 0;
};

TEST_F(rtmpEndToEnd, ffmpegDecodesTenSecondsOfShoutsMP3AtThePaceOfTheAudio) {
    start();
    const auto encoder = shout(mp3(60));
    std::string output;
    const double seconds = decodeTenSeconds(output);
    EXPECT_EQ(output, "") << "no error line";
    EXPECT_GT(seconds, 7.5) << "10 s of audio, less the start burst of a small ring";
    EXPECT_LT(seconds, 15.0);
    EXPECT_TRUE(logged("RTMP client connection accepted. LNX 9,0,124,2"));
}

TEST_F(rtmpEndToEnd, theAudioFfmpegDecodesIsTheSameAsAV1ListenersAndDumpsAreTheSourcesFrames) {
    start();
    const std::string file = mp3(60);
    const auto encoder = shout(file);
    const std::string rtmpPCM = server->directory() + "/rtmp.pcm";
    const std::string v1PCM = server->directory() + "/v1.pcm";
    kxtest::backgroundProgram viaRTMP(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", url(), "-t", "6", "-f", "s16le", "-y", rtmpPCM},
        server->directory() + "/rtmp.txt");
    std::string output;
    EXPECT_EQ(kxtest::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i",
                                  "http://127.0.0.1:" + std::to_string(base) + "/", "-t", "8", "-f",
                                  "s16le", "-y", v1PCM},
                                 output, 60s),
              0)
        << output;
    EXPECT_EQ(viaRTMP.finish(30s), 0);
    const std::string heard = tempFolder::read(rtmpPCM);
    const std::string reference = tempFolder::read(v1PCM);
    ASSERT_GT(heard.size(), 4u * 44100 * 5) << "5 s of stereo samples";
    // A quarter second from the middle, past the decoder's first frames.
    const std::string piece = heard.substr(4 * 44100 * 3, 4 * 11025);
    EXPECT_NE(reference.find(piece), std::string::npos)
        << "the RTMP player's samples are not the v1 player's";

    const std::vector<flvTag_t> tags = dump(8, output);
    ASSERT_GT(tags.size(), 200u) << output;
    std::string frames;
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(tags[i].payload[0], '\x2F') << "MP3, 44.1 kHz, 16-bit, stereo";
        frames += tags[i].payload.substr(1);
        if (i > 0) {
            const uint32_t step = tags[i].timestamp - tags[i - 1].timestamp;
            EXPECT_TRUE(step == 26 || step == 27) << "tag " << i << " after " << step << " ms";
        }
    }
    EXPECT_NE(tempFolder::read(file).find(frames), std::string::npos)
        << "the tags hold the source's frames, whole and in order";
    EXPECT_EQ(kxtest::runProgram({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_name,sample_rate,channels",
                                  server->directory() + "/out.flv"},
                                 output, 30s),
              0);
    EXPECT_NE(output.find("codec_name=mp3"), std::string::npos) << output;
}

TEST_F(rtmpEndToEnd, mpvAndGstreamerPlayTheStream) {
    start();
    const auto encoder = shout(mp3(60));
    std::string output;
    EXPECT_EQ(
        kxtest::runProgram({"mpv", "--no-config", "--no-video", "--ao=null", "--length=3", url()},
                           output, 30s),
        0)
        << output;
    EXPECT_NE(output.find("(+) Audio --aid=1 (mp3"), std::string::npos) << output;
    EXPECT_NE(output.find("Exiting... (End of file)"), std::string::npos) << output;

    // Both of gstreamer's sources: rtmp2src reads the status messages' transaction numbers.
    const std::vector<std::vector<std::string>> sources = {
        {"rtmpsrc", "location=" + url() + " live=1"},
        {"rtmp2src", "location=" + url()},
    };
    for (const std::vector<std::string>& source : sources) {
        std::vector<std::string> argv = {"gst-launch-1.0"};
        argv.insert(argv.end(), source.begin(), source.end());
        for (const char* word :
             {"num-buffers=15", "!", "flvdemux", "!", "decodebin", "!", "fakesink"}) {
            argv.push_back(word);
        }
        EXPECT_EQ(kxtest::runProgram(argv, output, 30s), 0) << source[0] << "\n" << output;
        EXPECT_EQ(output.find("ERROR"), std::string::npos) << source[0] << "\n" << output;
        EXPECT_NE(output.find("Got EOS from element"), std::string::npos) << source[0] << "\n"
                                                                          << output;
    }
}

TEST_F(rtmpEndToEnd, anAACStreamGoesOutAsItsSequenceHeaderAndRawFrames) {
    start();
    const std::string file = adts(40);
    const auto encoder = feed(tempFolder::read(file), "audio/aacp");
    std::string output;
    EXPECT_EQ(kxtest::runProgram({"ffprobe", "-v", "error", "-show_streams", url()}, output, 60s),
              0);
    EXPECT_NE(output.find("codec_name=aac"), std::string::npos) << output;
    EXPECT_NE(output.find("sample_rate=44100"), std::string::npos) << output;
    EXPECT_NE(output.find("channels=2"), std::string::npos) << output;
    EXPECT_EQ(kxtest::runProgram(
                  {"ffmpeg", "-nostdin", "-v", "error", "-i", url(), "-t", "4", "-f", "null", "-"},
                  output, 60s),
              0);
    EXPECT_EQ(output, "") << "no error line";

    const std::vector<flvTag_t> tags = dump(5, output);
    ASSERT_GT(tags.size(), 100u) << output;
    EXPECT_EQ(tags[0].payload, std::string("\xAF\x00\x12\x10", 4)) << "LC, 44.1 kHz, stereo";
    std::vector<std::string> raw;
    for (const std::string& frame : adtsFrames(tempFolder::read(file))) {
        raw.push_back("\xAF\x01" + frame.substr(7));
    }
    size_t at = 0;
    while (at < raw.size() && raw[at] != tags[1].payload) {
        ++at;
    }
    ASSERT_LT(at, raw.size()) << "the first frame is one of the file's";
    for (size_t i = 1; i < tags.size() && at + i - 1 < raw.size(); ++i) {
        ASSERT_EQ(tags[i].payload, raw[at + i - 1]) << "tag " << i;
        if (i > 1) {
            const uint32_t step = tags[i].timestamp - tags[i - 1].timestamp;
            EXPECT_TRUE(step == 23 || step == 24) << "1024 samples at 44.1 kHz, got " << step;
        }
    }
}

TEST_F(rtmpEndToEnd, theStatisticsAndTheW3CLogCountTheRTMPListener) {
    start();
    const auto encoder = shout(mp3(60));
    kxtest::backgroundProgram player(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", url(), "-t", "6", "-f", "null", "-"},
        server->directory() + "/player.txt");
    ASSERT_TRUE(logged("RTMP client connection accepted."));
    // The readiness probes of onTheAir leave on their own time: the page is read until they
    // have gone and the player is the one listener.
    std::string page;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        kxtest::runProgram(
            {"curl", "-s", "-u", "admin:adminpass",
             "http://127.0.0.1:" + std::to_string(base) + "/admin.cgi?mode=viewxml&sid=1&page=0"},
            page, 20s);
        if (page.find("<CURRENTLISTENERS>1</CURRENTLISTENERS>") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(page.find("<CURRENTLISTENERS>1</CURRENTLISTENERS>"), std::string::npos) << page;
    EXPECT_NE(page.find("<USERAGENT>LNX 9,0,124,2</USERAGENT>"), std::string::npos) << page;
    EXPECT_EQ(player.finish(30s), 0);
    ASSERT_TRUE(logged("RTMP client connection closed ("));
    const std::string w3c = tempFolder::read(server->directory() + "/kx_w3c.log");
    EXPECT_NE(w3c.find("127.0.0.1 127.0.0.1 "), std::string::npos) << w3c;
    EXPECT_NE(w3c.find(" 200 LNX%209%2C0%2C124%2C2 "), std::string::npos) << w3c;
}

TEST_F(rtmpEndToEnd, anUnknownStreamIsNotFound) {
    start();
    const auto encoder = shout(mp3(30));
    std::string output;
    EXPECT_NE(kxtest::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", url("blues"), "-t",
                                  "1", "-f", "null", "-"},
                                 output, 30s),
              0);
    EXPECT_NE(output.find("The stream requested is not available."), std::string::npos) << output;
    EXPECT_TRUE(logged("] RTMP client connection rejected. No stream is named `blues'"));
}

// ffmpeg and mpv given rtmp://host/two send "two" as the connect's application and an empty
// play name: they play the stream whose path is /two, not stream 1.
TEST_F(rtmpEndToEnd, anEmptyPlayNamePlaysTheStreamTheApplicationNames) {
    start({"streamid_2=2", "streampath_2=/two"});
    const auto one = shout(mp3(30));
    kxtest::quil2Encoder two(base);
    ASSERT_EQ(two.login21(2, "dj", "sourcepass"), "ACK:2.1:Allow");
    ASSERT_EQ(two.configure("Two", "Tests", "audio/mpeg", 128000), "ACK:Data transfer mode");
    two.startAudio(tempFolder::read(encode("two.mp3", 30, {"-c:a", "libmp3lame", "-b:a", "128k"})),
                   4096, bytesPerSecond, bytesPerSecond);
    ASSERT_TRUE(logged("sid=2] "));
    const std::string address = "rtmp://127.0.0.1:" + std::to_string(base) + "/two";
    std::string output;
    EXPECT_EQ(kxtest::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", address, "-t", "2",
                                  "-f", "null", "-"},
                                 output, 30s),
              0)
        << output;
    EXPECT_EQ(
        kxtest::runProgram({"mpv", "--no-config", "--no-video", "--ao=null", "--length=2", address},
                           output, 30s),
        0)
        << output;
    EXPECT_NE(output.find("Exiting... (End of file)"), std::string::npos) << output;
    // Both players' lines, once the log writer has written them.
    const std::string accepted = "sid=2] RTMP client connection accepted.";
    const auto count = [&] {
        const std::string log = server->output();
        size_t n = 0;
        for (size_t at = log.find(accepted); at != std::string::npos;
             at = log.find(accepted, at + 1)) {
            ++n;
        }
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(count(), 2u) << server->output();
    EXPECT_EQ(server->output().find("sid=1] RTMP client connection accepted."), std::string::npos)
        << "stream 1 played instead";
}

// A kicked source ends the stream: ffmpeg and gst rtmpsrc are told (Stream EOF and
// NetStream.Play.Stop) and end at the end of the stream, not on a failed read or write.
TEST_F(rtmpEndToEnd, aKickedSourceEndsFfmpegAndGstreamerCleanly) {
    start();
    const auto encoder = feed(tempFolder::read(mp3(60)), "audio/mpeg");
    const std::string folder = server->directory();
    kxtest::backgroundProgram viaFfmpeg(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", url(), "-f", "null", "-"},
        folder + "/ffmpeg.txt");
    ASSERT_TRUE(logged("RTMP client connection accepted."));
    kxtest::backgroundProgram viaGst({"gst-launch-1.0", "rtmpsrc", "location=" + url() + " live=1",
                                      "!", "flvdemux", "!", "decodebin", "!", "fakesink"},
                                     folder + "/gst.txt");
    // Both players are listening once the statistics count two.
    std::string page;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        std::this_thread::sleep_for(200ms);
        kxtest::runProgram(
            {"curl", "-s", "-u", "admin:adminpass",
             "http://127.0.0.1:" + std::to_string(base) + "/admin.cgi?mode=viewxml&sid=1&page=0"},
            page, 20s);
    } while (page.find("<CURRENTLISTENERS>2</CURRENTLISTENERS>") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_NE(page.find("<CURRENTLISTENERS>2</CURRENTLISTENERS>"), std::string::npos) << page;
    std::this_thread::sleep_for(1s); // a second of audio played
    std::string output;
    kxtest::runProgram(
        {"curl", "-s", "-o", "/dev/null", "-u", "admin:adminpass",
         "http://127.0.0.1:" + std::to_string(base) + "/admin.cgi?sid=1&mode=kicksrc"},
        output, 20s);
    EXPECT_EQ(viaFfmpeg.finish(20s), 0) << tempFolder::read(folder + "/ffmpeg.txt");
    EXPECT_EQ(tempFolder::read(folder + "/ffmpeg.txt"), "") << "no error line";
    EXPECT_EQ(viaGst.finish(20s), 0) << tempFolder::read(folder + "/gst.txt");
    const std::string gst = tempFolder::read(folder + "/gst.txt");
    EXPECT_EQ(gst.find("ERROR"), std::string::npos) << gst;
    EXPECT_NE(gst.find("Got EOS from element"), std::string::npos) << gst;
}

// FLV has no sound format for MPEG layer II: the players end with the reason instead of
// hanging on audio tagged as layer III.
TEST_F(rtmpEndToEnd, aLayerIIStreamIsRefusedWithTheReason) {
    start();
    const std::string file = encode("tone.mp2", 20, {"-c:a", "mp2", "-b:a", "128k"});
    const auto encoder = feed(tempFolder::read(file), "audio/mpeg");
    const std::string reason =
        "The stream's audio is MPEG layer II, which RTMP cannot carry: FLV has no sound format "
        "for it.";
    std::string output;
    EXPECT_NE(kxtest::runProgram(
                  {"ffmpeg", "-nostdin", "-v", "error", "-i", url(), "-t", "2", "-f", "null", "-"},
                  output, 30s),
              0);
    EXPECT_NE(output.find(reason), std::string::npos) << output;
    EXPECT_NE(
        kxtest::runProgram({"mpv", "--no-config", "--no-video", "--ao=null", "--length=2", url()},
                           output, 30s),
        0);
    EXPECT_EQ(output.find("Exiting... (End of file)"), std::string::npos) << output;
    EXPECT_TRUE(logged("sid=1] RTMP play refused: the stream's audio is MPEG layer II, which RTMP "
                       "cannot carry"));
}

TEST_F(rtmpEndToEnd, theMediaFilePlaysAtThePaceOfItsAudio) {
    start({"rtmpmediafile=" + adts(12)});
    std::string output;
    const double seconds = decodeTenSeconds(output);
    EXPECT_EQ(output, "") << "no error line";
    EXPECT_GT(seconds, 9.0);
    EXPECT_LT(seconds, 15.0);
    EXPECT_EQ(kxtest::runProgram({"ffprobe", "-v", "error", "-show_streams", url()}, output, 60s),
              0);
    EXPECT_NE(output.find("codec_name=aac"), std::string::npos) << output;
}

// A handshake-complete raw connection.
int handshaken(int port) {
    const int fd = openFrom("127.0.0.1", port);
    if (fd < 0 || !kxtest::sendAll(fd, c0c1())) {
        return -1;
    }
    if (kxtest::readBytes(fd, 1 + 2 * blockSize, 5s).size() != 1 + 2 * blockSize ||
        !kxtest::sendAll(fd, std::string(blockSize, 'C'))) {
        close(fd);
        return -1;
    }
    return fd;
}

struct hostile_t {
    const char* name;
    bool handshakeFirst;
    std::string bytes;
    bool closeWriting; // the peer stops sending after the bytes
    std::string error; // after the log prefix
};

TEST_F(rtmpEndToEnd, hostileInputEndsThatConnectionWhileAV1ListenerPlaysOn) {
    start();
    const std::string audio = kxtest::randomBytes(900000);
    kxtest::testEncoder encoder(base + 1);
    ASSERT_EQ(encoder.login("sourcepass"), ok2);
    ASSERT_TRUE(
        encoder.sendHeaders("icy-name:E2E\r\nicy-pub:0\r\ncontent-type:audio/mpeg\r\n\r\n"));
    encoder.startAudio(audio, bytesPerSecond, 100000);
    std::unique_ptr<kxtest::rawListener> listener;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        listener = std::make_unique<kxtest::rawListener>(
            base, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: RawTest/1\r\n\r\n");
        if (listener->head().rfind("ICY 200 OK", 0) == 0) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::string heard = listener->body(4000);
    const size_t from = audio.find(heard.substr(0, 64));
    ASSERT_NE(from, std::string::npos) << "the v1 listener does not play";
    size_t position = from + heard.size();

    const std::vector<hostile_t> rows = {
        {"C1 cut short", false, c0c1().substr(0, 1000), true,
         " Remote socket closed while waiting for data"},
        {"a chunk length no buffer holds", true,
         std::string("\x03\x00\x00\x00\xFF\xFF\xFF\x14\x00\x00\x00\x00", 12), false,
         " inbound data buffer exceeded"},
        {"a first chunk of header type 1", true,
         std::string("\x43\x00\x00\x00\x00\x00\x10\x14", 8) + std::string(16, 'x'), false,
         " No message stream ID for chunk with chunk stream ID 3"},
        {"an unknown message type", true, chunked(3, 0, 0x63, 0, "x"), false,
         " state_GotMessage cannot dispatch message type 99"},
        {"an AMF body nested 100,000 deep", true, nestedConnect(100000), false,
         " inbound data buffer exceeded"},
        {"an AMF body nested 2,000 deep", true, nestedConnect(2000), false,
         " Could not decode AMF value nested deeper than 64 levels"},
        {"garbage after the handshake", true, std::string(64, '\xFF'), false,
         " No message length for chunk with chunk stream ID 63"},
    };
    for (const hostile_t& row : rows) {
        const int fd = row.handshakeFirst ? handshaken(base) : openFrom("127.0.0.1", base);
        ASSERT_GE(fd, 0) << row.name;
        const std::string prefix =
            "[DST 127.0.0.1:" + std::to_string(kxtest::boundPortOf(fd)) + "]";
        kxtest::sendAll(fd, row.bytes); // the server may close before it took everything
        if (row.closeWriting) {
            shutdown(fd, SHUT_WR);
        }
        std::string received;
        EXPECT_TRUE(closedByServer(fd, received)) << row.name;
        close(fd);
        if (!row.handshakeFirst) {
            EXPECT_EQ(received.size(), 1 + blockSize) << row.name << ": S0 and S1 alone";
        } else {
            EXPECT_EQ(received, "") << row.name << ": no answer after the handshake";
        }
        EXPECT_TRUE(logged(prefix + row.error)) << row.name << "\n" << server->errors();

        const std::string more = listener->body(4000);
        ASSERT_EQ(more.size(), 4000u) << row.name << ": the v1 listener stalled";
        EXPECT_EQ(audio.compare(position, more.size(), more), 0)
            << row.name << ": the v1 listener's bytes are not the source's next ones";
        position += more.size();
    }
}

TEST_F(rtmpEndToEnd, aBannedAddressGetsNoHandshake) {
    start({}, "127.0.0.2;255;test ban\n");
    const int banned = openFrom("127.0.0.2", base);
    ASSERT_GE(banned, 0);
    kxtest::sendAll(banned, c0c1());
    std::string received;
    EXPECT_TRUE(closedByServer(banned, received));
    close(banned);
    EXPECT_EQ(received, "");
    EXPECT_TRUE(logged("[127.0.0.2] IP in ban list. Disconnecting"));

    const int allowed = handshaken(base);
    EXPECT_GE(allowed, 0) << "another address is served";
    if (allowed >= 0) {
        close(allowed);
    }
}

} // namespace
