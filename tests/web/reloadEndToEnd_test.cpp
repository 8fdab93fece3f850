// The configuration reload on the real binary, run on the shipped example configuration (with
// the test's ports and files appended): reloads of the unchanged file keep Debian's shout
// encoder and a raw listener connected, and an override taken out of the file changes the
// stream at the first reload after and at none of the later ones. A table of files whose
// streams set little more than their streamid keeps every stream, its source and its
// listener through unchanged reloads.
#include "foundation/base64.h"
#include "liveServer.h"
#include "support/quil2Encoder.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The example's passwords.
std::string const sourcePassword = "change-me-source";
std::string const adminHeader = "Authorization: Basic " +
                                base64::encode<std::string>(std::string("admin:change-me-admin")) +
                                "\r\n";

size_t occurrences(std::string const& text, std::string const& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class reloadEndToEnd : public kxtest::serverBinaryTest {
protected:
    // The server's ports are picked here, just before it starts, so that no other test takes
    // them in between.
    void start(std::string const& extra = "") {
        server = std::make_unique<kxtest::serverProcess>();
        port = server->portBase();
        writeConfig(extra);
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
    }

    // The example file as shipped, then the lines that give the test its own port, files and
    // closed directory port, then extra.
    void writeConfig(std::string const& extra) {
        std::string const dir = server->directory();
        std::ofstream conf(server->configPath(), std::ios::trunc);
        conf << kxtest::readFile(std::string(KX_SOURCE_DIR) + "/examples/kx_rado2.conf") << "\n"
             << "portbase=" << port << "\n"
             << "logfile=" << server->logFilePath() << "\n"
             << "w3clog=" << dir << "/kx_w3c.log\n"
             << "banfile=" << dir << "/kx_serv.ban\n"
             << "ripfile=" << dir << "/kx_serv.rip\n"
             << "ypaddr=127.0.0.1\nypport=1\ncpucount=2\n"
             << extra;
    }

    // Runs mode=reload and waits until its n-th completion line is logged.
    void reload(size_t n, std::string const& authorization = adminHeader) {
        std::string const answer = livetest::httpGet(port, "/admin.cgi?mode=reload", authorization);
        ASSERT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << answer;
        std::string const done = "[CONFIG] Completed stream config reload from `";
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (occurrences(server->output(), done) < n &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(occurrences(server->output(), done), n) << server->output();
    }

    // A listener of the stream once its source is attached (retries while it is refused).
    std::unique_ptr<kxtest::rawListener> listenerOnceFed(std::string const& path = "/stream/1") {
        std::string const request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto listener = std::make_unique<kxtest::rawListener>(port, request);
            std::string const head = listener->head();
            if (head.rfind("ICY 200 OK", 0) == 0 || std::chrono::steady_clock::now() >= deadline) {
                EXPECT_EQ(head.rfind("ICY 200 OK", 0), 0u) << head << server->errors();
                return listener;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::unique_ptr<kxtest::serverProcess> server;
    int port = 0;
};

TEST_F(reloadEndToEnd, unchangedExampleKeepsShoutAndItsListenerConnected) {
    ASSERT_FALSE(kxtest::findProgram("shout").empty())
        << "shout (libshout-tools) is not installed; scripts/test installs it";
    ASSERT_FALSE(kxtest::findProgram("ffmpeg").empty())
        << "ffmpeg is not installed; scripts/test installs it";
    tempFolder folder;
    std::string const mp3 = folder / "tone.mp3";
    ASSERT_EQ(kxtest::makeToneMP3(mp3, 30), "");
    ASSERT_NO_FATAL_FAILURE(start());
    kxtest::backgroundProgram shout({"shout", "--proto", "icy", "--usage", "audio", "--format",
                                     "mp3", "-H", "127.0.0.1", "-P", std::to_string(port), "--pass",
                                     sourcePassword, "--tls-mode", "disabled"},
                                    server->directory() + "/shout.txt", mp3);
    ASSERT_TRUE(shout.started());
    auto listener = listenerOnceFed();
    ASSERT_EQ(listener->body(16000).size(), 16000u);

    for (size_t n = 1; n <= 3; ++n) {
        reload(n);
        EXPECT_EQ(
            occurrences(server->output(), "[CONFIG] No updates required for stream config# 1\n"), n)
            << server->output();
        // A second and a half of the stream, more than the sockets hold: a stream killed by
        // the reload would have closed the listener by then.
        EXPECT_EQ(listener->body(24000, 10s).size(), 24000u) << "reload " << n;
    }
    std::string const output = server->output();
    EXPECT_EQ(output.find("Updates applied"), std::string::npos) << output;
    EXPECT_EQ(output.find("Forcing stream source disconnect"), std::string::npos) << output;
    EXPECT_EQ(shout.finish(0ms), -2) << "shout was still streaming";
}

// A reload takes the server-wide options read at each use (the administrator password, the
// listener limit) and names a changed one read only at start; a file with a value its option
// does not take changes nothing.
TEST_F(reloadEndToEnd, takesServerWideOptionsAndNamesThoseWaitingForTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(start());
    writeConfig("adminpassword=new-admin-pass\nmaxuser=3\ncpucount=3\n");
    ASSERT_NO_FATAL_FAILURE(reload(1));
    for (char const* line : {"[CONFIG] adminpassword changed in the file: taken",
                             "[CONFIG] maxuser changed in the file: taken",
                             "[CONFIG] cpucount changed in the file: takes effect at the next "
                             "start"}) {
        EXPECT_TRUE(server->waitForLogLine(line)) << line << server->output();
    }
    EXPECT_EQ(server->output().find("new-admin-pass"), std::string::npos);
    std::string const newAdmin = "Authorization: Basic " +
                                 base64::encode<std::string>(std::string("admin:new-admin-pass")) +
                                 "\r\n";
    std::string const refused =
        livetest::httpGet(port, "/admin.cgi?mode=viewxml&sid=1&page=1", adminHeader);
    EXPECT_NE(refused.substr(0, refused.find("\r\n")).find(" 401 "), std::string::npos) << refused;
    std::string const stats =
        livetest::httpGet(port, "/admin.cgi?mode=viewxml&sid=1&page=1", newAdmin);
    EXPECT_NE(stats.find("<MAXLISTENERS>3</MAXLISTENERS>"), std::string::npos) << stats;

    writeConfig("adminpassword=new-admin-pass\nmaxuser=7\nmetainterval=0\n");
    std::string const answer = livetest::httpGet(port, "/admin.cgi?mode=reload", newAdmin);
    EXPECT_NE(answer.find("holds values that its options do not take (the log names them). "
                          "Nothing was changed."),
              std::string::npos)
        << answer;
    EXPECT_TRUE(server->waitForLogLine("' holds 1 value that its option does not take. Nothing "
                                       "was changed."))
        << answer << server->output();
    EXPECT_NE(livetest::httpGet(port, "/admin.cgi?mode=viewxml&sid=1&page=1", newAdmin)
                  .find("<MAXLISTENERS>3</MAXLISTENERS>"),
              std::string::npos);
}

TEST_F(reloadEndToEnd, removedOverrideChangesTheStreamOnce) {
    // An override whose change restarts the stream's source (it does not change how the stream
    // is served, so a listener shows that the stream runs).
    ASSERT_NO_FATAL_FAILURE(start("streamquilcipherkey_1=other-key\n"));
    std::string const audio = kxtest::randomBytes(400000);
    auto encoder = std::make_unique<kxtest::testEncoder>(port + 1);
    ASSERT_EQ(encoder->login(sourcePassword).rfind("OK2", 0), 0u);
    encoder->sendHeaders("icy-name:Reload\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
    encoder->startAudio(audio, 16000, 100000);
    listenerOnceFed();

    writeConfig("");
    reload(1);
    std::string const changed = "[CONFIG] Updates applied to stream config# 1 [code: 16384]";
    EXPECT_EQ(occurrences(server->output(), changed), 1u) << server->output();
    EXPECT_TRUE(encoder->closedByServer()) << "a changed cipher key restarts the source";

    encoder = std::make_unique<kxtest::testEncoder>(port + 1);
    ASSERT_EQ(encoder->login(sourcePassword).rfind("OK2", 0), 0u);
    encoder->sendHeaders("icy-name:Reload\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
    encoder->startAudio(audio, 16000, 100000);
    auto listener = listenerOnceFed();
    for (size_t n = 2; n <= 3; ++n) {
        reload(n);
        EXPECT_EQ(occurrences(server->output(), changed), 1u) << server->output();
        EXPECT_EQ(listener->body(16000, 10s).size(), 16000u) << "reload " << n;
    }
    EXPECT_EQ(occurrences(server->output(), "[CONFIG] No updates required for stream config# 1\n"),
              2u)
        << server->output();
}

// One file of the table: the streams it configures (each with the password its source logs
// in with) and its lines after the server's base options.
struct sparseStreams_t {
    char const* name;
    std::vector<std::pair<unsigned, std::string>> streams; // id, source password
    std::string lines;
};

// Names the row in test output instead of its bytes.
void PrintTo(sparseStreams_t const& row, std::ostream* out) {
    *out << row.name;
}

class reloadOfSparseStreams : public reloadEndToEnd,
                              public ::testing::WithParamInterface<sparseStreams_t> {};

// Stream 1 is fed by a v1 encoder, every other stream by a Quillon 2.1 encoder, each with a
// listener; three reloads of the unchanged file must find nothing to update, remove or add, and
// every listener must go on receiving its stream.
TEST_P(reloadOfSparseStreams, unchangedFileKeepsEveryStreamItsSourceAndItsListener) {
    sparseStreams_t const& row = GetParam();
    server = std::make_unique<kxtest::serverProcess>(std::vector<std::string>{row.lines});
    port = server->portBase();
    ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();

    std::string const audio = kxtest::randomBytes(1500000);
    std::vector<std::unique_ptr<kxtest::testEncoder>> v1Sources;
    std::vector<std::unique_ptr<kxtest::quil2Encoder>> quilSources;
    std::vector<std::unique_ptr<kxtest::rawListener>> listeners;
    for (auto const& [id, password] : row.streams) {
        if (id == 1) {
            v1Sources.push_back(std::make_unique<kxtest::testEncoder>(port + 1));
            ASSERT_EQ(v1Sources.back()->login(password).rfind("OK2", 0), 0u) << server->output();
            v1Sources.back()->sendHeaders(
                "icy-name:Sparse\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
            v1Sources.back()->startAudio(audio, 16000, 64000);
        } else {
            quilSources.push_back(std::make_unique<kxtest::quil2Encoder>(port));
            ASSERT_EQ(quilSources.back()->login21(id, "dj", password), "ACK:2.1:Allow")
                << server->output();
            ASSERT_EQ(quilSources.back()->configure("Sparse", "Tests", "audio/mpeg", 128000),
                      "ACK:Data transfer mode");
            quilSources.back()->startAudio(audio, 4096, 16000, 64000);
        }
        listeners.push_back(listenerOnceFed("/stream/" + std::to_string(id) + "/"));
        ASSERT_EQ(listeners.back()->body(16000).size(), 16000u) << "stream " << id;
    }

    std::string const authorization = "Authorization: Basic " +
                                      base64::encode<std::string>(std::string("admin:adminpass")) +
                                      "\r\n";
    for (size_t n = 1; n <= 3; ++n) {
        reload(n, authorization);
        std::string const output = server->output();
        for (size_t i = 0; i < row.streams.size(); ++i) {
            unsigned const id = row.streams[i].first;
            std::string const none =
                "[CONFIG] No updates required for stream config# " + std::to_string(id) + "\n";
            EXPECT_EQ(occurrences(output, none), n) << "stream " << id << "\n" << output;
            // More than the sockets hold: a stream killed by the reload would have closed the
            // listener by then.
            EXPECT_EQ(listeners[i]->body(24000, 10s).size(), 24000u)
                << "stream " << id << ", reload " << n;
        }
    }
    std::string const output = server->output();
    EXPECT_EQ(output.find("Removed stream config"), std::string::npos) << output;
    EXPECT_EQ(output.find("Added stream config"), std::string::npos) << output;
    EXPECT_EQ(output.find("Updates applied"), std::string::npos) << output;
    for (auto& source : v1Sources) {
        EXPECT_FALSE(source->closedByServer(200ms)) << "the v1 source was dropped";
    }
    for (auto& source : quilSources) {
        EXPECT_FALSE(source->closedByServer(200ms)) << "a Quillon source was dropped";
    }
}

INSTANTIATE_TEST_SUITE_P(
    reloadEndToEnd, reloadOfSparseStreams,
    ::testing::Values(sparseStreams_t{"oneIdOnly", {{1, "sourcepass"}}, "streamid_1=1"},
                      sparseStreams_t{"oneIdOnlyWithOwnPasswords",
                                      {{1, "stream1-source"}},
                                      "streamid_1=1\nstreampassword_1=stream1-source\n"
                                      "streamadminpassword_1=stream1-admin"},
                      sparseStreams_t{"severalIdOnly",
                                      {{1, "sourcepass"}, {2, "sourcepass"}, {3, "sourcepass"}},
                                      "streamid_1=1\nstreamid_2=2\nstreamid_3=3"},
                      sparseStreams_t{
                          "severalPartlySetWithAndWithoutOwnPasswords",
                          {{1, "sourcepass"}, {2, "stream2-source"}, {3, "sourcepass"}},
                          "streamid_1=1\nstreamid_2=2\nstreampassword_2=stream2-source\n"
                          "streamid_3=3\nstreampublicserver_3=never\nstreamsonghistory_3=5"}),
    [](::testing::TestParamInfo<sparseStreams_t> const& info) { return info.param.name; });

} // namespace
