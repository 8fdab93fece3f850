// End to end on the real binary: a fast source runs its ring round several times while the
// server gives back the pages behind the listeners; a listener there from the start, one that
// joins when the ring has gone round and a Quillon 2.1 player each get the source's bytes
// exactly, in order, from where they began.
#include "support/quil2EndToEndSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using kxtest::quilMessage_t;

class ringPages : public kxtest::quil2EndToEnd {};

// The received bytes are a stretch of the source's audio.
void expectStretchOf(const std::string& audio, const std::string& received, size_t wanted) {
    ASSERT_GE(received.size(), wanted);
    const size_t at = audio.find(received.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(audio.compare(at, wanted, received, 0, wanted), 0);
}

TEST_F(ringPages, listenersGetExactBytesWhilePagesAreGivenBack) {
    prepare({"fixedbuffersize=524288"});
    start();
    ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
    const std::string audio = kxtest::randomBytes(4000000);
    kxtest::testEncoder source(base + 1);
    ASSERT_TRUE(source.startMP3Stream("Pages"));

    std::unique_ptr<kxtest::rawListener> connected;
    ASSERT_EQ(v1Head(connected, "/stream/1", false).rfind("ICY 200 OK", 0), 0u);
    kxtest::heldListener first(std::move(connected));
    source.startAudio(audio, 1000000, 0, 16384);

    // Once the ring has gone round twice the pages behind the start position have been given
    // back, over and over: a new listener and a new player begin there.
    constexpr size_t ring = 524288;
    ASSERT_TRUE(first.waitBeyond(2 * ring, 30s));
    ASSERT_EQ(v1Head(connected, "/stream/1", false).rfind("ICY 200 OK", 0), 0u);
    kxtest::heldListener second(std::move(connected));
    kxtest::quilPlayer player(base, request("/stream/1", "Quillon/2.1"));
    ASSERT_EQ(player.head().rfind("HTTP/1.1 200 OK", 0), 0u);
    player.readUntil(
        [&](const std::vector<quilMessage_t>& m) {
            return kxtest::quilAudioBytes(m).size() >= ring;
        },
        30s);
    expectStretchOf(audio, kxtest::quilAudioBytes(player.messages), ring);
    ASSERT_TRUE(second.waitBeyond(ring, 30s));
    ASSERT_TRUE(first.waitBeyond(4 * ring, 30s));
    expectStretchOf(audio, second.last(second.size()), ring);
    expectStretchOf(audio, first.last(first.size()), 4 * ring);
}

} // namespace
