// The fixture of the RTMP listener's socket tests: listeners over loopback socket pairs, stepped
// on the test thread the way a network thread steps them, with a media file of MP3 frames in a
// temporary folder, and the process-wide lists, statistics, streams and media handle reset
// around each test.
#pragma once

#include "protocols/rtmp/protocol_RTMPClient.h"
#include "protocols/rtmp/rtmpMediaFile.h"
#include "service/lists/banList.h"
#include "service/lists/ripList.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/streamPeers.h"
#include "support/tempFolder.h"

#include "audioFrameBytes.h"
#include "rtmpTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <netinet/tcp.h>
#include <string>
#include <vector>

namespace rtmptest {

// n MP3 frames (128 kbit/s, 44.1 kHz stereo), each of its own bytes.
inline std::vector<std::string> mp3Frames(size_t n, unsigned firstSeed = 0) {
    std::vector<std::string> frames;
    for (size_t i = 0; i < n; ++i) {
        frames.push_back(mp3Frame128k(static_cast<unsigned>(firstSeed + i), i % 4 == 1));
    }
    return frames;
}

inline std::string joined(const std::vector<std::string>& frames) {
    std::string bytes;
    for (const std::string& f : frames) {
        bytes += f;
    }
    return bytes;
}

// The audio messages among messages.
inline std::vector<message_t> audioOf(const std::vector<message_t>& messages) {
    std::vector<message_t> audio;
    for (const message_t& m : messages) {
        if (m.type == 8) {
            audio.push_back(m);
        }
    }
    return audio;
}

// One player: the client end of a socket pair and the listener serving the other end.
struct player_t {
    kxtest::connectedPair pair;
    std::unique_ptr<protocol_RTMPClient> listener;
    std::string received; // everything the server sent
    size_t handshakeBytes = 0;
    serverReader reader;
    kxtest::stepOutcome_t last;
    int port = 0;
    int serverSocket = -1; // the listener's, for a look at its options

    std::string prefix() const { return "[DST localhost:" + std::to_string(port) + "]"; }
    std::string prefix(unsigned long id) const {
        return "[DST localhost:" + std::to_string(port) + " sid=" + std::to_string(id) + "]";
    }
    bool send(const std::string& bytes) { return kxtest::sendAll(pair.client, bytes); }
    // The messages received after the handshake so far, not yet taken.
    std::vector<message_t> messages() {
        reader.feed(received.substr(handshakeBytes));
        handshakeBytes = received.size();
        return reader.all();
    }
};

class rtmpListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        streamData::killAllStreams();
        stats::resetForTesting();
        banList::resetForTesting();
        ripList::resetForTesting();
        rtmpMediaFile::close();
        frames = mp3Frames(10);
        media = joined(frames);
        writeMedia(media);
        configure({});
    }
    void TearDown() override {
        players.clear();
        for (streamData* s : sources) {
            streamData::streamSourceLost(s);
        }
        streamData::killAllStreams();
        rtmpMediaFile::close();
        stats::resetForTesting();
        banList::resetForTesting();
        ripList::resetForTesting();
        globalConfig.clearAll();
    }

    void writeMedia(const std::string& bytes) { tempFolder::write(mediaPath(), bytes); }
    std::string mediaPath() const { return folder / "media.aac"; }

    // The configuration: the lines, and the media file unless the lines name one (an empty
    // rtmpmediafile= plays the streams).
    void configure(std::vector<std::string> lines) {
        bool namesMedia = false;
        for (const std::string& line : lines) {
            namesMedia = namesMedia || line.rfind("rtmpmediafile=", 0) == 0;
        }
        if (!namesMedia) {
            lines.push_back("rtmpmediafile=" + mediaPath());
        }
        // Without directory protocol 2 a public stream needs no listing to be heard.
        lines.push_back("yp2=0");
        kxtest::loadConfigLines(lines);
    }

    // Stream id, fed by a v1 source that sent these headers.
    streamData* feed(unsigned long id, const streamData::headerMap_t& headers = {
                                           {"content-type", "audio/mpeg"}, {"icy-br", "128"}}) {
        streamData* s = streamData::createNewStream(
            id, "hash", headers, "127.0.0.1", 40000,
            urlUtils::urlBuilder(uniString::utf8("127.0.0.1"), "8000", uniString::utf8("/")),
            uniString::utf8(), 0, true);
        if (s) {
            sources.push_back(s);
        }
        return s;
    }
    static void write(streamData* s, const std::string& bytes) {
        s->writeKx1Data(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }

    player_t& connect() {
        players.push_back(std::make_unique<player_t>());
        player_t& p = *players.back();
        // Each command leaves at once, as a player's does, not held back for the last ACK.
        const int on = 1;
        setsockopt(p.pair.client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        kxtest::makeNonBlocking(p.pair.server);
        p.port = kxtest::boundPortOf(p.pair.client);
        p.serverSocket = p.pair.server;
        p.listener = std::make_unique<protocol_RTMPClient>(p.pair.server, "localhost", "127.0.0.1",
                                                           p.port, 0x03);
        p.pair.server = -1;
        return p;
    }

    // One pass of a network thread, then what the player can read at once.
    static void step(player_t& p) {
        p.last = kxtest::stepOnce(*p.listener);
        p.received += kxtest::readAvailable(p.pair.client, 1);
    }

    // What reaches the player without stepping the listener: the server's small sends may be
    // held back until the player's acknowledgement, so a reply can trail its pass a little.
    static void drain(player_t& p, int quietMs = 100) {
        p.received += kxtest::readAvailable(p.pair.client, quietMs);
    }

    // Passes until the condition holds or the listener ends; false when it never held (within
    // ten seconds).
    template <typename C> static bool pumpUntil(player_t& p, C condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            step(p);
            if (condition()) {
                return true;
            }
            if (p.last.done || p.last.threw) {
                return false;
            }
            kxtest::waitOn(p.last.last, 5);
        }
        return false;
    }

    // Passes until the listener ends (done or an error), then what still reaches the player.
    static void pumpToEnd(player_t& p) {
        pumpUntil(p, [] { return false; });
        drain(p);
    }

    // C1 (the sniffer took C0), S0 S1 S2 back, then C2: the player is ready for commands.
    static void handshake(player_t& p, const std::string& c1 = c0c1('\x5A').substr(1)) {
        ASSERT_TRUE(p.send(c1));
        ASSERT_TRUE(pumpUntil(p, [&] { return p.received.size() >= 1 + 2 * blockSize; }))
            << p.last.error;
        ASSERT_TRUE(p.send(std::string(blockSize, 'C')));
        p.handshakeBytes = 1 + 2 * blockSize;
    }

    // Sends bytes and steps until n more messages came (or the listener ended).
    static std::vector<message_t> exchange(player_t& p, const std::string& bytes, size_t n) {
        EXPECT_TRUE(p.send(bytes));
        std::vector<message_t> got;
        pumpUntil(p, [&] {
            for (const message_t& m : p.messages()) {
                got.push_back(m);
            }
            return got.size() >= n;
        });
        if (got.size() < n) {
            drain(p); // the listener ended: what it sent before still arrives
            for (const message_t& m : p.messages()) {
                got.push_back(m);
            }
        }
        return got;
    }

    // Handshake, connect, createStream and play of the name; returns the play replies (and
    // what came with them).
    std::vector<message_t> startPlaying(player_t& p, const std::string& name = "1",
                                        size_t replies = 2) {
        handshake(p);
        EXPECT_EQ(exchange(p, connectCommand(), 5).size(), 5u);
        EXPECT_EQ(exchange(p, createStreamCommand(), 1).size(), 1u);
        return exchange(p, playCommand(4, 8, name), replies);
    }

    // Steps until the player holds n audio messages in all (got included) or the listener
    // ends; returns them.
    std::vector<message_t> audioUntil(player_t& p, std::vector<message_t> got, size_t n) {
        pumpUntil(p, [&] {
            for (const message_t& m : p.messages()) {
                got.push_back(m);
            }
            return audioOf(got).size() >= n;
        });
        for (const message_t& m : p.messages()) {
            got.push_back(m);
        }
        return audioOf(got);
    }

    tempFolder folder;
    std::vector<std::string> frames;
    std::string media;
    std::vector<streamData*> sources;
    std::vector<std::unique_ptr<player_t>> players;
};

} // namespace rtmptest
