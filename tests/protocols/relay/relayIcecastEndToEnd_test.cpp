// A relay of a server that is not ours, end to end on 127.0.0.1: Debian's icecast2 started on a
// free port with a configuration written here, fed an MP3 tone by shout over HTTP, its title set
// through its administration; kx_rado2 relays the mount, and mpv playing from kx_rado2 shows
// that title. Once with icecast's own metadata interval and once with one of 65536 bytes, twice
// the relay's receive buffer.
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* const iceSourcePassword = "ice-source-pass";
const char* const iceAdminPassword = "ice-admin-pass";
const char* const iceTitle = "Icecast Artist - Icecast Song";

// icecast2 listening on 127.0.0.1:port only, logging to its standard error. It refuses to run as
// root unless told whom to become; it then needs to write nothing.
// A metadataInterval above 0 sets the mount's interval between metadata blocks.
std::string icecastConfiguration(int port, int metadataInterval) {
    const std::string owner = geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup"
                                               "</group></changeowner>"
                                             : "";
    return std::string("<icecast><location>test</location><admin>test@localhost</admin>") +
           "<limits><clients>20</clients><sources>2</sources><source-timeout>10</source-timeout>"
           "<burst-size>65535</burst-size></limits>"
           "<authentication><source-password>" +
           iceSourcePassword + "</source-password><admin-user>admin</admin-user><admin-password>" +
           iceAdminPassword +
           "</admin-password></authentication><hostname>127.0.0.1</hostname>"
           "<listen-socket><port>" +
           std::to_string(port) +
           "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
           "<fileserve>0</fileserve><paths><basedir>/usr/share/icecast2</basedir>"
           "<logdir>/tmp</logdir><webroot>/usr/share/icecast2/web</webroot>"
           "<adminroot>/usr/share/icecast2/admin</adminroot></paths>"
           "<logging><accesslog>-</accesslog><errorlog>-</errorlog><loglevel>3</loglevel>"
           "</logging><security><chroot>0</chroot>" +
           owner + "</security>" +
           (metadataInterval > 0
                ? "<mount><mount-name>/live.mp3</mount-name><mp3-metadata-interval>" +
                      std::to_string(metadataInterval) + "</mp3-metadata-interval></mount>"
                : std::string()) +
           "</icecast>\n";
}

// Repeats the check every 100 ms until it holds or the time is up.
template <typename Check> bool within(std::chrono::milliseconds timeout, Check check) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// icecast2 on a free port with shout feeding its mount and the title set there.
struct icecastWithSource {
    int port = 0;
    std::unique_ptr<kxtest::backgroundProgram> icecast;
    std::unique_ptr<kxtest::backgroundProgram> shout;
    std::string failure; // what the programs said when the set-up failed

    // One attempt in the folder; false (with failure set) when the title could not be set.
    bool start(const std::string& folder, const std::string& mp3, int metadataInterval) {
        port = kxtest::freePortBase();
        std::ofstream(folder + "/icecast.xml") << icecastConfiguration(port, metadataInterval);
        icecast = std::make_unique<kxtest::backgroundProgram>(
            std::vector<std::string>{"icecast2", "-c", folder + "/icecast.xml"},
            folder + "/icecast.txt");
        const bool listening = within(10s, [&] {
            const int fd = kxtest::connectFrom("127.0.0.1", port);
            if (fd >= 0) {
                close(fd);
            }
            return fd >= 0;
        });
        if (listening) {
            shout = std::make_unique<kxtest::backgroundProgram>(
                std::vector<std::string>{"shout",
                                         "--proto",
                                         "http",
                                         "--usage",
                                         "audio",
                                         "--format",
                                         "mp3",
                                         "-H",
                                         "127.0.0.1",
                                         "-P",
                                         std::to_string(port),
                                         "--mount",
                                         "/live.mp3",
                                         "--user",
                                         "source",
                                         "--pass",
                                         iceSourcePassword,
                                         "--tls-mode",
                                         "disabled",
                                         "--station-name",
                                         "Ice Radio"},
                folder + "/shout.txt", mp3);
        }
        const std::string setTitle = "http://127.0.0.1:" + std::to_string(port) +
                                     "/admin/metadata?mount=/live.mp3&mode=updinfo&song=Icecast%"
                                     "20Artist%20-%20Icecast%20Song";
        std::string answer;
        const bool titleSet =
            listening && within(5s, [&] {
                kxtest::runProgram(
                    {"curl", "-s", "-u", std::string("admin:") + iceAdminPassword, setTitle},
                    answer, 10s);
                return answer.find("Metadata update successful") != std::string::npos;
            });
        if (!titleSet) {
            failure = answer + kxtest::readFile(folder + "/icecast.txt") +
                      kxtest::readFile(folder + "/shout.txt");
            shout.reset();
            icecast.reset();
        }
        return titleSet;
    }
};

class relayIcecastEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
        for (const char* program : {"icecast2", "shout", "ffmpeg", "mpv", "curl"}) {
            ASSERT_FALSE(kxtest::findProgram(program).empty())
                << program << " is not installed; scripts/test installs it";
        }
    }

    // Relays icecast's mount (with that metadata interval, 0 for icecast's own) and plays it.
    static void relayAndPlay(int metadataInterval);
};

void relayIcecastEndToEnd::relayAndPlay(int metadataInterval) {
    kxtest::serverProcess server; // its folder holds the icecast files too
    const std::string folder = server.directory();
    const std::string mp3 = folder + "/tone.mp3";
    ASSERT_EQ(kxtest::makeToneMP3(mp3, 20), "");

    // On a busy machine a program may come up too slowly for the other: the pair is started
    // again from scratch.
    icecastWithSource peer;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
        up = peer.start(folder, mp3, metadataInterval);
    }
    ASSERT_TRUE(up) << peer.failure;
    const int icePort = peer.port;

    std::ofstream(server.configPath(), std::ios::app)
        << "streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" << icePort << "/live.mp3\n";
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    const std::string relayPrefix =
        "[RELAY 127.0.0.1:" + std::to_string(icePort) + "/live.mp3 sid=1]";
    ASSERT_TRUE(server.waitForLogLine(relayPrefix + " Relay connected using Larkspan protocol"))
        << server.output() << server.errors();

    // Icecast sends its first metadata block after its interval of audio, at the pace of the
    // encoder: the title reaches the relay's song history a moment after the stream starts.
    std::string played;
    EXPECT_TRUE(within(10s, [&] {
        kxtest::rawListener page(server.portBase(), "GET /played.html?sid=1 HTTP/1.0\r\n\r\n");
        played = page.untilClosed();
        return played.find(iceTitle) != std::string::npos;
    })) << played;

    // Long enough to pass the position of icecast's first metadata block at the pace of the
    // encoder, should the player start before it.
    const int playSeconds = 3 + 2 * metadataInterval / 16000;
    std::string output;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.portBase()) + "/";
    EXPECT_EQ(
        kxtest::runProgram({"mpv", "--no-config", "--no-video", "--ao=null", "--ao-null-untimed",
                            "--length=" + std::to_string(playSeconds), url},
                           output, 30s),
        0)
        << output;
    EXPECT_NE(output.find("(+) Audio --aid=1 (mp3"), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("icy-title: ") + iceTitle), std::string::npos) << output;
    EXPECT_NE(output.find("Exiting... (End of file)"), std::string::npos) << output;
}

TEST_F(relayIcecastEndToEnd, mpvPlaysTheRelayedMountWithTheTitleSetAtIcecast) {
    relayAndPlay(0);
}

// An interval above the relay's receive buffer is the upstream's all the same: the titles come
// through and no metadata block is taken for audio.
TEST_F(relayIcecastEndToEnd, aMountWithA65536ByteMetadataIntervalKeepsItsTitles) {
    relayAndPlay(65536);
}

} // namespace
