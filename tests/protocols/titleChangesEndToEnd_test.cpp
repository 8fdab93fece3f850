// End to end on the real binary: which titles count as new songs. Whatever brings the titles (a
// v1 encoder's title updates, a Quillon 2 source's documents, a relay's upstream that repeats
// its title in every metadata block), a title equal to the one in force adds no song-history
// row, sends a Quillon 2.1 listener no metadata message and raises no warning; only a change
// does. Titles are "Song A" three times, "Song B" twice, then "Song A" again: two new songs
// after the first. A source that takes the stream over starts without a title: no listener
// hears the former source's title again, and a Quillon 2.1 listener is told, as a v1 listener
// is, that the backup file has none.
#include "support/quil2EndToEndSupport.h"
#include "support/scriptedUpstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kxtest::quilMessage_t;

const std::vector<std::string> arrivals = {"Song A", "Song A", "Song A",
                                           "Song B", "Song B", "Song A"};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The Quillon 2.1 metadata messages naming the title.
size_t titleMessages(const std::vector<quilMessage_t>& messages, const std::string& title) {
    size_t count = 0;
    for (const quilMessage_t& m : messages) {
        if (m.type == 0x3902 && m.payload.find("<TIT2>" + title + "</TIT2>") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

size_t bytesOf(const std::vector<quilMessage_t>& messages) {
    size_t total = 0;
    for (const quilMessage_t& m : messages) {
        total += m.frame.size();
    }
    return total;
}

enum class titleSource_t { v1TitleUpdates, quillonDocuments, relayBlocks };

struct titleRow_t {
    const char* name;
    titleSource_t source;
};

class repeatedTitles : public kxtest::quil2EndToEnd,
                       public ::testing::WithParamInterface<titleRow_t> {
protected:
    // A Quillon 2.1 listener of stream 1 once its source is attached.
    std::unique_ptr<kxtest::quilPlayer> quillonListener() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto player =
                std::make_unique<kxtest::quilPlayer>(base, request("/stream/1", "Quillon/2.1"));
            const std::string head = player->head();
            if (head.rfind("HTTP/1.1 200 OK", 0) == 0 ||
                std::chrono::steady_clock::now() >= deadline) {
                EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head << server->output();
                return player;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // Each arrival goes in only once the listener received more audio after the one before, so
    // that each one could reach it as a message of its own.
    void deliverEach(kxtest::quilPlayer& player, const std::function<void(size_t)>& deliver) {
        for (size_t n = 0; n < arrivals.size(); ++n) {
            deliver(n);
            const size_t before = bytesOf(player.messages);
            player.readUntil(
                [&](const std::vector<quilMessage_t>& m) { return bytesOf(m) >= before + 8000; });
        }
    }
};

TEST_P(repeatedTitles, onlyAChangedTitleIsANewSong) {
    const titleRow_t& row = GetParam();
    const std::string audio = kxtest::randomBytes(1200000);
    std::atomic<bool> go{false};
    // The relay's upstream: metadata every 16 bytes, each block repeating the title in force.
    kxtest::scriptedUpstream upstream([&](kxtest::scriptedUpstream::connection_t& c) {
        c.send("ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\nicy-metaint:16\r\n\r\n");
        const std::string quiet = kxtest::icyInterleaved(audio.substr(0, 16000), 16,
                                                         [](size_t) { return std::string(); });
        while (!go && !c.stopped() && c.sendPaced(quiet, 16000)) {
        }
        const std::string titled =
            kxtest::icyInterleaved(audio.substr(0, 24000), 16, [](size_t block) {
                const size_t arrival = block * arrivals.size() / 1500;
                return "StreamTitle='" + arrivals[arrival] + "';";
            });
        if (c.sendPaced(titled, 16000)) {
            while (!c.stopped() && c.sendPaced(quiet, 16000)) {
            }
        }
    });
    std::vector<std::string> lines;
    if (row.source == titleSource_t::relayBlocks) {
        lines = {"streamid_1=1", "streamrelayurl_1=" + upstream.url("/live")};
    }
    prepare(lines);
    start();

    std::unique_ptr<kxtest::testEncoder> v1Source;
    std::unique_ptr<kxtest::quil2Encoder> quilSource21;
    if (row.source == titleSource_t::v1TitleUpdates) {
        ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
        v1Source = std::make_unique<kxtest::testEncoder>(base + 1);
        ASSERT_TRUE(v1Source->startMP3Stream("Titles"));
        v1Source->startAudio(audio, 16000, 16000);
    } else if (row.source == titleSource_t::quillonDocuments) {
        quilSource21 = quilSource(1);
        quilSource21->startAudio(audio, 4096, 16000, 16000);
    }
    auto player = quillonListener();

    switch (row.source) {
    case titleSource_t::v1TitleUpdates:
        deliverEach(*player, [&](size_t n) {
            std::string song = arrivals[n];
            song.replace(song.find(' '), 1, "%20");
            // libshout's form: the server closes without an answer.
            kxtest::rawListener update(base, "GET /admin.cgi?pass=sourcepass&mode=updinfo&song=" +
                                                 song + " HTTP/1.0\r\n\r\n");
            update.untilClosed(2s);
        });
        break;
    case titleSource_t::quillonDocuments:
        deliverEach(*player, [&](size_t n) {
            const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata>"
                                         "<TIT2>" +
                                         arrivals[n] + "</TIT2></metadata>";
            sendDocument(*quilSource21, document, static_cast<uint16_t>(n + 1), {1}, 400);
        });
        break;
    case titleSource_t::relayBlocks:
        go = true;
        break;
    }

    player->readUntil(
        [](const std::vector<quilMessage_t>& m) { return titleMessages(m, "Song A") >= 2; }, 15s);
    std::string played;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        played = page("/played.html?sid=1");
    } while (occurrences(played, "<td>Song A") < 2 && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(50ms), true));
    EXPECT_EQ(occurrences(played, "<td>Song A"), 2u) << played;
    EXPECT_EQ(occurrences(played, "<td>Song B"), 1u) << played;
    // A little more audio: a repeat that still came would have been laid in by then.
    const size_t before = bytesOf(player->messages);
    player->readUntil(
        [&](const std::vector<quilMessage_t>& m) { return bytesOf(m) >= before + 8000; });
    EXPECT_EQ(titleMessages(player->messages, "Song A"), 2u);
    EXPECT_EQ(titleMessages(player->messages, "Song B"), 1u);
    EXPECT_EQ(server->output().find("Titles arrive faster"), std::string::npos) << server->output();
}

INSTANTIATE_TEST_SUITE_P(
    titleChangesEndToEnd, repeatedTitles,
    ::testing::Values(titleRow_t{"v1TitleUpdates", titleSource_t::v1TitleUpdates},
                      titleRow_t{"quillonDocuments", titleSource_t::quillonDocuments},
                      titleRow_t{"relayBlocks", titleSource_t::relayBlocks}),
    [](const ::testing::TestParamInfo<titleRow_t>& info) { return info.param.name; });

class sourceChange : public kxtest::quil2EndToEnd {};

TEST_F(sourceChange, theNewSourceStartsWithoutTheFormerTitleAndTheBackupTellsSo) {
    prepare({"backupfile=" + std::string("backup.mp3")});
    std::ofstream(server->directory() + "/backup.mp3") << kxtest::randomBytes(20000, 2);
    start();
    ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
    auto first = std::make_unique<kxtest::testEncoder>(base + 1);
    ASSERT_TRUE(first->startMP3Stream("Changes"));
    first->startAudio(kxtest::randomBytes(1200000, 1), 16000, 16000);
    std::unique_ptr<kxtest::rawListener> v1;
    ASSERT_EQ(v1Head(v1, "/stream/1", true).rfind("ICY 200 OK", 0), 0u);
    kxtest::quilPlayer quil(base, request("/stream/1", "Quillon/2.1"));
    ASSERT_EQ(quil.head().rfind("HTTP/1.1 200 OK", 0), 0u);
    kxtest::rawListener update(
        base, "GET /admin.cgi?pass=sourcepass&mode=updinfo&song=First%20Song HTTP/1.0\r\n\r\n");
    update.untilClosed(2s);
    quil.readUntil(
        [](const std::vector<quilMessage_t>& m) { return titleMessages(m, "First Song") == 1; });
    ASSERT_EQ(titleMessages(quil.messages, "First Song"), 1u);
    std::string v1Bytes = v1->takeRest();
    kxtest::readFor(v1->socket(), 1s, v1Bytes);

    first->stop();
    first->close();
    // The Quillon 2.1 listener is told that the backup has no title.
    quil.readUntil([](const std::vector<quilMessage_t>& m) { return titleMessages(m, "") >= 1; });
    EXPECT_EQ(titleMessages(quil.messages, ""), 1u) << "no empty title when the backup started";
    kxtest::readFor(v1->socket(), 1500ms, v1Bytes);

    // The next source sends no title.
    auto second = std::make_unique<kxtest::testEncoder>(base + 1);
    ASSERT_TRUE(second->startMP3Stream("Changes"));
    second->startAudio(kxtest::randomBytes(1200000, 3), 16000, 16000);
    kxtest::readFor(v1->socket(), 2s, v1Bytes);
    std::unique_ptr<kxtest::rawListener> joining;
    ASSERT_EQ(v1Head(joining, "/stream/1", true).rfind("ICY 200 OK", 0), 0u);
    std::string joiningBytes = joining->takeRest();
    kxtest::readFor(joining->socket(), 1500ms, joiningBytes);
    const size_t before = bytesOf(quil.messages);
    quil.readUntil(
        [&](const std::vector<quilMessage_t>& m) { return bytesOf(m) >= before + 16000; });

    kxtest::icyStreamParser held(8192);
    held.feed(v1Bytes);
    ASSERT_EQ(held.error, "");
    size_t firstTitles = 0;
    for (const std::string& block : held.blocks) {
        firstTitles += block == "StreamTitle='First Song';" ? 1 : 0;
    }
    EXPECT_EQ(firstTitles, 1u) << "the former source's title came back with the new source";
    kxtest::icyStreamParser joined(8192);
    joined.feed(joiningBytes);
    ASSERT_EQ(joined.error, "");
    // Its start may lie in the former source's last audio, which carries the former title;
    // the new source's audio carries none.
    std::string lastTitle;
    for (const std::string& block : joined.blocks) {
        lastTitle = block.empty() ? lastTitle : block;
    }
    EXPECT_EQ(lastTitle, "StreamTitle='';") << "a listener of the new source has the former title";
    EXPECT_EQ(titleMessages(quil.messages, "First Song"), 1u);
}

} // namespace
