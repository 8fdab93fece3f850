// The debug listing of RTMP messages: control fields (and short payloads, which must not be read
// past), AMF bodies, bodies that do not decode, and the hex listing.
#include "protocols/rtmp/rtmpMessage.h"

#include "rtmpTestClient.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace rtmptest;

// Sets only the type and the payload, so the listings below depend on these two alone. Copying by
// iterators keeps zero bytes inside the payload.
rtmpMessage messageOf(uint8_t type, const std::string& payload) {
    rtmpMessage m;
    m.typeId = type;
    m.payload.assign(payload.begin(), payload.end());
    return m;
}

// A payload that holds zero bytes needs the std::string constructor with a length: from the bare
// literal, 00 00 00 80 would end at its first byte and arrive empty.
struct dumpRow_t {
    uint8_t type;
    std::string payload;
    std::string listing;
};

TEST(rtmpMessage, controlMessagesListTheirFields) {
    // Fields are read big-endian: 00 26 25 A0 is 0x2625A0, listed as 2500000. Type 8 has no fields
    // to list, so its 1024 bytes add nothing after the type line.
    const std::vector<dumpRow_t> rows = {
        {1, std::string("\x00\x00\x00\x80", 4), "\nmsg type=1\nchunk size=128\n"},
        {2, std::string("\x00\x00\x00\x03", 4), "\nmsg type=2\nchunk stream id=3\n"},
        {3, std::string("\x00\x01\x00\x00", 4), "\nmsg type=3\nsequence number=65536\n"},
        {5, std::string("\x00\x26\x25\xA0", 4),
         "\nmsg type=5\nacknowledgement window size=2500000\n"},
        {6, std::string("\x00\x26\x25\xA0\x02", 5),
         "\nmsg type=6\nacknowledgement window size=2500000\nlimit type=2\n"},
        {8, std::string(1024, 'a'), "\nmsg type=8\n"},
    };
    for (const auto& row : rows) {
        // The cast to int makes a failure print the type as a number; a uint8_t would be streamed
        // as a character.
        EXPECT_EQ(dumpMessage(messageOf(row.type, row.payload)).hideAsString(), row.listing)
            << int(row.type);
    }
}

TEST(rtmpMessage, aControlPayloadTooShortForItsFieldsIsNotReadPast) {
    // Type 6 needs five bytes. With four, the window size is complete, yet the error takes its
    // place and no limit type line follows.
    const std::vector<dumpRow_t> rows = {
        {1, "", "\nmsg type=1\nchunk size=(payload of 0 bytes is too short)\n"},
        {5, std::string("\x00\x26", 2),
         "\nmsg type=5\nacknowledgement window size=(payload of 2 bytes is too short)\n"},
        {6, std::string("\x00\x26\x25\xA0", 4),
         "\nmsg type=6\nacknowledgement window size=(payload of 4 bytes is too short)\n"},
    };
    for (const auto& row : rows) {
        // Copied into a payload of exactly its size, so that the sanitizer sees any read past.
        EXPECT_EQ(dumpMessage(messageOf(row.type, row.payload)).hideAsString(), row.listing)
            << int(row.type);
    }
}

TEST(rtmpMessage, commandAndDataMessagesListTheirValues) {
    EXPECT_EQ(dumpMessage(messageOf(20, amfString("play") + amfNumber(4))).hideAsString(),
              "\nmsg type=20\nINVOKE(\n\tplay\n\t4\n)");
    EXPECT_EQ(dumpMessage(messageOf(18, amfString("onHeaderData"))).hideAsString(),
              "\nmsg type=18\nINVOKE(\n\tonHeaderData\n)");
    // Type 15 is read as AMF3, where marker 5 means a double. substr(1) drops the AMF0 marker and
    // keeps the eight bytes of the number, which both encodings share.
    EXPECT_EQ(dumpMessage(messageOf(15, "\x05" + amfNumber(2).substr(1))).hideAsString(),
              "\nmsg type=15\nINVOKE(\n\t2\n)");
}

TEST(rtmpMessage, aBodyThatDoesNotDecodeListsTheError) {
    // The string before the bad marker decodes, but the listing drops it: the error replaces the
    // whole INVOKE block.
    EXPECT_EQ(dumpMessage(messageOf(20, amfString("play") + "\x04")).hideAsString(),
              "\nmsg type=20\nException:  Unsupported AMF0 marker 4\n");
    // The error names marker 0, so a type 17 body is decoded as AMF3 from its very first byte.
    EXPECT_EQ(dumpMessage(messageOf(17, std::string("\x00\x02", 2))).hideAsString(),
              "\nmsg type=17\nException:  Unsupported AMF3 marker 0\n");
}

TEST(rtmpMessage, theHexListingPadsWithBlanksAndBreaksEverySixteenBytes) {
    std::string payload;
    // Seventeen bytes are one more than a row holds, so the last one, 0xAF, has to open a second
    // row.
    for (int i = 0; i < 17; ++i) {
        payload += static_cast<char>(i == 16 ? 0xAF : i);
    }
    // The line break comes before each row, the first included, and a blank follows each byte, the
    // last included. An empty payload therefore gives no break at all.
    EXPECT_EQ(hexDumpPayload(messageOf(8, payload)).hideAsString(),
              "\n 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f \naf ");
    EXPECT_EQ(hexDumpPayload(messageOf(8, "")).hideAsString(), "");
}

} // namespace
