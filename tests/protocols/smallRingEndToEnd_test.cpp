// End to end on the real binary: buffer options that would give a stream a ring smaller than its
// source's writes (buffertype=1 with the default adaptivebuffersize of a second: 16384 bytes at
// 128 kbit/s). The ring grows to hold several writes and the audio listeners gather, the server
// warns naming the stream, and every listener kind plays the source's bytes in order, whatever
// size of piece the encoder writes.
#include "support/quil2EndToEndSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using kxtest::quilMessage_t;

struct ringRow_t {
    const char* name;
    size_t writeBytes;
    bool quillon;
};

class smallRing : public kxtest::quil2EndToEnd, public ::testing::WithParamInterface<ringRow_t> {};

TEST_P(smallRing, everyListenerPlaysTheSourceInOrder) {
    const ringRow_t& row = GetParam();
    prepare({"buffertype=1"});
    start();
    ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
    const std::string audio = kxtest::randomBytes(2000000);
    kxtest::testEncoder source(base + 1);
    ASSERT_TRUE(source.startMP3Stream("Small ring"));
    source.startAudio(audio, 16000, row.writeBytes, row.writeBytes);
    EXPECT_TRUE(logged("give stream 1 a buffer of 16384 bytes")) << server->output();

    constexpr size_t wanted = 48000; // three seconds
    std::string received;
    if (row.quillon) {
        kxtest::quilPlayer player(base, request("/stream/1", "Quillon/2.1"));
        ASSERT_EQ(player.head().rfind("HTTP/1.1 200 OK", 0), 0u);
        player.readUntil(
            [&](const std::vector<quilMessage_t>& m) {
                return kxtest::quilAudioBytes(m).size() >= wanted;
            },
            20s);
        received = kxtest::quilAudioBytes(player.messages);
    } else {
        std::unique_ptr<kxtest::rawListener> listener;
        ASSERT_EQ(v1Head(listener, "/stream/1", false).rfind("ICY 200 OK", 0), 0u);
        received = listener->body(wanted, 20s);
    }
    ASSERT_GE(received.size(), wanted) << "the listener got its reply and then too little audio";
    // The bytes are the source's, in order, from wherever the listener started.
    const size_t at = audio.find(received.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(audio.compare(at, wanted, received, 0, wanted), 0);
}

INSTANTIATE_TEST_SUITE_P(smallRingEndToEnd, smallRing,
                         ::testing::Values(ringRow_t{"v1Writes16384", 16384, false},
                                           ringRow_t{"v1Writes40000", 40000, false},
                                           ringRow_t{"quillonWrites16384", 16384, true},
                                           ringRow_t{"quillonWrites40000", 40000, true}),
                         [](const ::testing::TestParamInfo<ringRow_t>& info) {
                             return info.param.name;
                         });

} // namespace
