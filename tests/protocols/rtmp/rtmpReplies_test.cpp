// What the RTMP listener sends, byte for byte: the protocol-control payloads of the connect
// response, the AMF0 answers to the commands, and the handshake blocks.
#include "protocols/rtmp/rtmpHandshake.h"
#include "protocols/rtmp/rtmpReplies.h"

#include "rtmpTestClient.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace rtmptest;

// Turns a reply into a string so that it compares with the helpers' output by length and by every
// byte, zeros included.
std::string text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(rtmpReplies, theProtocolControlPayloads) {
    // 0x2625A0 is 2500000. The peer bandwidth payload repeats this window and adds one byte, the
    // limit type 2.
    EXPECT_EQ(text(rtmpReplies::windowAcknowledgementSizePayload()),
              std::string("\x00\x26\x25\xA0", 4));
    EXPECT_EQ(text(rtmpReplies::setPeerBandwidthPayload()), std::string("\x00\x26\x25\xA0\x02", 5));
    // Two bytes of event type 0, then four bytes of stream id 0.
    EXPECT_EQ(text(rtmpReplies::streamBeginPayload()), std::string(6, '\0'));
    EXPECT_EQ(text(rtmpReplies::setChunkSizePayload(128)), std::string("\x00\x00\x00\x80", 4));
}

TEST(rtmpReplies, theConnectResultCarriesTheObjectEncoding) {
    // The two replies differ only in the objectEncoding number, the last property of the
    // information object.
    EXPECT_EQ(text(rtmpReplies::connectResult(0, "")), expectedConnectResult(0));
    EXPECT_EQ(text(rtmpReplies::connectResult(3, "")), expectedConnectResult(3));
}

TEST(rtmpReplies, theCreateStreamResultEchoesTheTransactionAndNamesStreamOne) {
    // The first number repeats the caller's transaction, the last is the new stream's id. It has
    // to be 1 here because playCommand sends its message on stream 1. A plain result ends at the
    // null.
    EXPECT_EQ(text(rtmpReplies::createStreamResult(2, "")),
              amfString("_result") + amfNumber(2) + amfNull() + amfNumber(1));
    EXPECT_EQ(text(rtmpReplies::plainResult(3, "")),
              amfString("_result") + amfNumber(3) + amfNull());
}

// Every onStatus is the name, the number 0, null and the information object: a player that
// reads a transaction number in the second place (and finds a string) plays nothing.
TEST(rtmpReplies, everyStatusIsTheNameZeroNullAndTheInformationObject) {
    // The comparison is byte for byte, so the order of the properties counts as well: code,
    // description, level.
    const auto status = [](const char* code, const char* level, const char* description) {
        return amfString("onStatus") + amfNumber(0) + amfNull() +
               amfObject({{"code", amfString(code)},
                          {"description", amfString(description)},
                          {"level", amfString(level)}});
    };
    struct row_t {
        const char* name;
        std::vector<unsigned char> built;
        std::string expected;
    };
    // The call with a single argument has to produce the start status from its defaults; the other
    // rows pass code, level and description themselves.
    const row_t rows[] = {
        {"start", rtmpReplies::playStatus(""),
         status("NetStream.Play.Start", "status", "Started playing.")},
        {"not found",
         rtmpReplies::playStatus(rtmpReplies::playStreamNotFound, "error", "None.", ""),
         status("NetStream.Play.StreamNotFound", "error", "None.")},
        {"failed", rtmpReplies::playStatus(rtmpReplies::playFailed, "error", "Why.", ""),
         status("NetStream.Play.Failed", "error", "Why.")},
    };
    for (const row_t& row : rows) {
        EXPECT_EQ(text(row.built), row.expected) << row.name;
    }
    const std::string start = text(rtmpReplies::playStatus(""));
    // The name takes 11 bytes (marker, two of length, eight letters), the number 9 (marker and
    // eight zeros) and the null 1. The literal needs its length of 21 because it contains zeros.
    EXPECT_EQ(start.substr(0, 11 + 9 + 1),
              std::string("\x02\x00\x08onStatus\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05", 21))
        << "the bytes a player's parser reads first";
}

TEST(rtmpReplies, theHeaderDataNamesTheContentType) {
    // amfEcmaArray writes its default count of 0 although two properties follow, so the reply must
    // carry 0 there too; the end marker closes the list.
    EXPECT_EQ(text(rtmpReplies::headerData("audio/mpeg", "")),
              amfString("onHeaderData") + amfEcmaArray({{"content-type", amfString("audio/mpeg")},
                                                        {"protocol", amfString("ICY")}}));
}

TEST(rtmpHandshake, s1HoldsTheEpochTheRandomBytesAndZeros) {
    const unsigned char random[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::string s1 = text(rtmpHandshake::buildS1(0x11223344, random));
    // Stops the test on a wrong size, since substr throws when its start lies past the end.
    ASSERT_EQ(s1.size(), blockSize);
    // The epoch is big-endian in bytes 0 to 3 and bytes 4 to 7 stay zero. The ten random bytes
    // fill 8 to 17, which leaves 1518 zeros.
    EXPECT_EQ(s1.substr(0, 8), std::string("\x11\x22\x33\x44\x00\x00\x00\x00", 8));
    EXPECT_EQ(s1.substr(8, 10), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A", 10));
    EXPECT_EQ(s1.substr(18), std::string(blockSize - 18, '\0'));
}

TEST(rtmpHandshake, s2IsC1WithTheReceiptTimeInBytesFourToSeven) {
    std::vector<unsigned char> c1(blockSize);
    for (size_t i = 0; i < c1.size(); ++i) {
        // Neighbouring bytes differ (the values wrap after 255), so a copy shifted by one position
        // would fail the comparison.
        c1[i] = static_cast<unsigned char>(i);
    }
    const std::string s2 = text(rtmpHandshake::buildS2(c1, 0x0A0B0C0D));
    std::string expected = text(c1);
    // Overwrites 04 05 06 07, the only bytes of C1 that may change.
    expected.replace(4, 4, "\x0A\x0B\x0C\x0D");
    EXPECT_EQ(s2, expected);
    // A small time shows the padding: 7 becomes 00 00 00 07 in bytes 4 to 7, so seven zeros
    // precede the 07 and 1528 follow it.
    EXPECT_EQ(text(rtmpHandshake::buildS2(std::vector<unsigned char>(blockSize, 0), 7)),
              std::string(7, '\0') + "\x07" + std::string(blockSize - 8, '\0'));
}

} // namespace
