// The RTMP chunk layer without sockets: outgoing messages cut into chunks byte for byte, the
// basic header forms, extended timestamps, and the assembly of incoming messages: split over
// reads, two in one range, and every header fault with its exact text.
#include "protocols/rtmp/rtmpChunkStream.h"

#include "rtmpTestClient.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace rtmptest;

// Tests rtmpChunkStream in both directions with a chunk size of 128. Outgoing, static functions
// append the chunks of one message to a vector, which the tests compare byte by byte. Incoming,
// parseChunks takes a range that starts at a chunk header and either delivers one whole message
// with the number of bytes it used, or reports that more are needed. A stream object remembers
// header fields from one call to the next, so tests about omitted fields reuse one object and
// tests about missing ones start with a new one.
const uniString::utf8 prefix("[DST h:1]");
constexpr int bufferSize = 16384;

std::string chunksOf(int csid, int msid, uint8_t type, uint32_t timestamp,
                     const std::string& payload) {
    std::vector<unsigned char> out;
    rtmpChunkStream::messageToChunks(csid, msid, type, timestamp, 128,
                                     reinterpret_cast<const unsigned char*>(payload.data()),
                                     payload.size(), out);
    return std::string(out.begin(), out.end());
}

// What one parseChunks call gave back. consumed starts at -1, so that a call that never sets it
// differs from one that reports 0.
struct parsed_t {
    bool whole = false;
    int consumed = -1;
    std::string payload;
    uint8_t type = 0;
    int csid = 0;
    int msid = 0;
};

parsed_t parse(rtmpChunkStream& stream, const std::string& bytes) {
    parsed_t p;
    std::vector<unsigned char> payload;
    p.whole = stream.parseChunks(reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()), p.consumed, 128, payload, p.type,
                                 p.csid, p.msid, prefix);
    p.payload.assign(payload.begin(), payload.end());
    return p;
}

// Gives the text of the failure, or an empty string when parsing went through, so a fault that
// goes unnoticed shows up as a mismatch with the expected text.
std::string parseError(rtmpChunkStream& stream, const std::string& bytes) {
    try {
        parse(stream, bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(rtmpChunkStream, a300BytePayloadGoesOutAsThreeChunks) {
    const std::string payload(300, 'p');
    const std::string bytes = chunksOf(3, 1, 20, 5, payload);
    // 03 is header type 0 on chunk stream 3, then come timestamp 5, length 0x12C = 300, type 0x14
    // = 20 and message stream 1. The payload splits into 128 + 128 + 44, and each later chunk has
    // just C3: type 3, same chunk stream.
    const std::string header = std::string("\x03\x00\x00\x05\x00\x01\x2C\x14\x01\x00\x00\x00", 12);
    EXPECT_EQ(bytes, header + payload.substr(0, 128) + "\xC3" + payload.substr(128, 128) + "\xC3" +
                         payload.substr(256));
}

// The header has to go out even with nothing behind it, or the peer would never learn of the
// message.
TEST(rtmpChunkStream, anEmptyPayloadGoesOutAsOneChunkWithoutPayload) {
    EXPECT_EQ(chunksOf(2, 0, 4, 0, ""),
              std::string("\x02\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00", 12));
}

struct basicHeader_t {
    int csid;
    std::string first;        // basic header of the type 0 chunk
    std::string continuation; // of the type 3 chunks
};

TEST(rtmpChunkStream, chunkStreamIdsUseTheSmallestBasicHeader) {
    // Ids up to 63 fit the low six bits of the first byte. From 64 on, those bits are 0 and one
    // byte holds the id less 64, up to 319; beyond that they are 1 and two bytes hold it, low byte
    // first: 320 - 64 = 256 is 00 01, and 65599 - 64 fills both.
    const std::vector<basicHeader_t> rows = {
        {2, "\x02", "\xC2"},
        {63, "\x3F", "\xFF"},
        {64, std::string("\x00\x00", 2), std::string("\xC0\x00", 2)},
        {319, std::string("\x00\xFF", 2), std::string("\xC0\xFF", 2)},
        {320, std::string("\x01\x00\x01", 3), std::string("\xC1\x00\x01", 3)},
        {65599, "\x01\xFF\xFF", "\xC1\xFF\xFF"},
    };
    for (const auto& row : rows) {
        // 129 bytes are one more than a chunk holds, which forces the continuation whose header is
        // checked below, behind the basic header, 11 bytes of message header and 128 of payload.
        const std::string bytes = chunksOf(row.csid, 0, 8, 0, std::string(129, 'a'));
        const size_t basic = row.first.size();
        EXPECT_EQ(bytes.substr(0, basic), row.first) << row.csid;
        EXPECT_EQ(bytes.substr(basic + 11 + 128, basic), row.continuation) << row.csid;
        const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
        EXPECT_EQ(rtmpChunkStream::chunkStreamId(header), row.csid);
        EXPECT_EQ(rtmpChunkStream::basicHeaderSize(header), static_cast<int>(basic));
    }
}

TEST(rtmpChunkStream, aLargeTimestampGoesIntoTheExtendedFieldOfTheFirstChunkOnly) {
    // 16777216 is 0x1000000 and does not fit the 3-byte field, so that holds FFFFFF as a marker
    // and the 4 bytes after the header hold the value. The payload therefore starts at 16, not 12.
    const std::string bytes = chunksOf(3, 0, 8, 16777216, std::string(200, 'a'));
    EXPECT_EQ(bytes.substr(1, 3), "\xFF\xFF\xFF");
    EXPECT_EQ(bytes.substr(12, 4), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(bytes.substr(16 + 128, 1), "\xC3") << "the continuation carries no timestamp";
    EXPECT_EQ(bytes.size(), 16u + 128 + 1 + 72);
    EXPECT_TRUE(rtmpChunkStream::hasExtendedTimestamp(
        reinterpret_cast<const unsigned char*>(bytes.data())));
    // 0xFFFFFE is the largest timestamp that still goes into the short field, as FFFFFF is taken
    // by the marker.
    EXPECT_EQ(chunksOf(3, 0, 8, 16777214, "x").substr(1, 3), "\xFF\xFF\xFE");

    rtmpChunkStream stream(bufferSize);
    const parsed_t p = parse(stream, bytes);
    ASSERT_TRUE(p.whole);
    EXPECT_EQ(p.payload, std::string(200, 'a')) << "the 4 extended bytes are skipped";
}

TEST(rtmpChunkStream, aMessageBehindAnotherCarriesTheDeltaInATypeOneHeader) {
    std::vector<unsigned char> out;
    const std::string payload(200, 'b');
    rtmpChunkStream::messageToChunksAfter(
        8, 8, 26, 128, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), out);
    const std::string bytes(out.begin(), out.end());
    // 48 is header type 1 on chunk stream 8, then the delta 26, the length 200 and the type 8. It
    // has no message stream id, so it is only readable behind a message that had one.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x48\x00\x00\x1A\x00\x00\xC8\x08", 8));
    EXPECT_EQ(bytes.substr(8 + 128, 1), "\xC8");
    EXPECT_EQ(bytes.size(), 8u + 128 + 1 + 72);
}

TEST(rtmpChunkStream, theMessageStreamIdIsLittleEndianBothWays) {
    const std::string bytes = chunksOf(3, 1, 20, 0, "x");
    EXPECT_EQ(bytes.substr(8, 4), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(
        rtmpChunkStream::chunkMessageStreamId(reinterpret_cast<const unsigned char*>(bytes.data())),
        1);
    rtmpChunkStream stream(bufferSize);
    // Four different bytes show the order: read the other way round, the id would be 0x01020304.
    EXPECT_EQ(parse(stream, chunked(3, 0x04030201, 20, 0, "x")).msid, 0x04030201);
}

TEST(rtmpChunkStream, headerReadersGiveMinusOneForFieldsTheTypeOmits) {
    const unsigned char type2[] = {0x83, 0x00, 0x00, 0x07};
    EXPECT_EQ(rtmpChunkStream::chunkFmt(type2), 2);
    EXPECT_EQ(rtmpChunkStream::messageHeaderSize(type2), 3);
    EXPECT_EQ(rtmpChunkStream::chunkMessageLength(type2), -1);
    EXPECT_EQ(rtmpChunkStream::chunkMessageTypeId(type2), -1);
    EXPECT_EQ(rtmpChunkStream::chunkMessageStreamId(type2), -1);
    EXPECT_EQ(rtmpChunkStream::chunkTimestampField(type2), 7u);
    // An array of just one byte: a type 3 header has no fields, so the readers must answer without
    // looking past it. The timestamp is unsigned and gives 0 where the others give -1.
    const unsigned char type3[] = {0xC3};
    EXPECT_EQ(rtmpChunkStream::chunkHeaderSize(type3), 1);
    EXPECT_EQ(rtmpChunkStream::chunkTimestampField(type3), 0u);
    EXPECT_FALSE(rtmpChunkStream::hasExtendedTimestamp(type3));
}

TEST(rtmpChunkStream, aCommandSplitOverTwoReadsIsWholeOnlyOnTheSecond) {
    const std::string payload(200, 'c');
    const std::string bytes = chunked(3, 0, 20, 0, payload);
    rtmpChunkStream stream(bufferSize);
    // 30 of the last chunk's 72 payload bytes are there. Nothing counts as consumed until the
    // message is whole, so the caller must keep these bytes and pass the range again from its
    // start, as the second call does.
    const parsed_t partial = parse(stream, bytes.substr(0, 12 + 128 + 1 + 30));
    EXPECT_FALSE(partial.whole);
    EXPECT_EQ(partial.consumed, 0);
    const parsed_t whole = parse(stream, bytes);
    ASSERT_TRUE(whole.whole);
    EXPECT_EQ(whole.consumed, static_cast<int>(bytes.size()));
    EXPECT_EQ(whole.payload, payload);
    EXPECT_EQ(whole.type, 20);
    EXPECT_EQ(whole.csid, 3);
}

TEST(rtmpChunkStream, ofTwoMessagesInOneRangeTheFirstIsTakenAndTheSecondLeft) {
    const std::string first = chunked(3, 0, 20, 0, "first");
    const std::string second = chunked(4, 0, 5, 0, std::string(4, '\0'));
    rtmpChunkStream stream(bufferSize);
    const parsed_t p = parse(stream, first + second);
    ASSERT_TRUE(p.whole);
    // consumed points at the next message's header, which is where the caller has to go on. One
    // call never delivers more than one message.
    EXPECT_EQ(p.consumed, static_cast<int>(first.size()));
    EXPECT_EQ(p.payload, "first");
    const parsed_t q = parse(stream, second);
    ASSERT_TRUE(q.whole);
    EXPECT_EQ(q.type, 5);
}

TEST(rtmpChunkStream, laterHeadersTakeTheOmittedFieldsFromTheLastSeen) {
    rtmpChunkStream stream(bufferSize);
    ASSERT_TRUE(parse(stream, chunked(3, 7, 20, 100, "abc")).whole);
    // Type 1 on another chunk stream: new length and type, the message stream id kept.
    const parsed_t t1 = parse(stream, std::string("\x44\x00\x00\x01\x00\x00\x02\x12", 8) + "xy");
    ASSERT_TRUE(t1.whole);
    EXPECT_EQ(t1.msid, 7);
    EXPECT_EQ(t1.type, 18);
    // Type 2 and type 3: everything but the timestamp kept.
    const parsed_t t2 = parse(stream, std::string("\x85\x00\x00\x01", 4) + "zw");
    ASSERT_TRUE(t2.whole);
    EXPECT_EQ(t2.payload, "zw");
    EXPECT_EQ(t2.type, 18);
    const parsed_t t3 = parse(stream, std::string("\xC6", 1) + "uv");
    ASSERT_TRUE(t3.whole);
    EXPECT_EQ(t3.csid, 6);
    // 100 from the first header, plus the deltas 1 of type 1 and 1 of type 2. The type 3 message
    // adds nothing.
    EXPECT_EQ(stream.runningTimestamp(), 102);
}

struct headerFault_t {
    const char* name;
    std::string bytes;
    std::string error; // after the prefix
};

TEST(rtmpChunkStream, headerFaultsFailWithTheirTexts) {
    // A header and 128 of 200 bytes, so the message is still open with 72 to come. Whatever is
    // appended is read as its continuation and has to agree with it.
    const std::string type0 = chunked(3, 0, 20, 0, std::string(200, 'x')).substr(0, 12 + 128);
    // A type 2 header lacks both length and stream id, and the length is reported first. A
    // continuation may repeat the fields, but only with the same values: 0xC9 is 201 against 200,
    // 0x12 is type 18 against 20. The last row fails on its header alone, before any payload has
    // come, since 0xFFFFFF bytes could never be gathered.
    const std::vector<headerFault_t> rows = {
        {"first chunk of type 1", std::string("\x43\x00\x00\x00\x00\x00\x01\x14", 8) + "x",
         " No message stream ID for chunk with chunk stream ID 3"},
        {"first chunk of type 2", std::string("\x83\x00\x00\x00", 4) + "x",
         " No message length for chunk with chunk stream ID 3"},
        {"another chunk stream mid-message", type0 + "\xC4" + std::string(72, 'x'),
         " expected chunk stream ID 3 but got 4 instead."},
        {"continuation with another length",
         type0 + std::string("\x03\x00\x00\x00\x00\x00\xC9\x14\x00\x00\x00\x00", 12),
         " mismatch message length for chunk with chunk stream ID 3 initially got 200 then "
         "received 201"},
        {"continuation with another type",
         type0 + std::string("\x43\x00\x00\x00\x00\x00\xC8\x12", 8),
         " mismatch message type ID for chunk with chunk stream ID 3 initially got 20 then "
         "received 18"},
        {"continuation with another message stream",
         type0 + std::string("\x03\x00\x00\x00\x00\x00\xC8\x14\x01\x00\x00\x00", 12),
         " mismatch message stream ID for chunk with stream ID 3 initially got 0 then received "
         "1"},
        {"a length no buffer holds",
         std::string("\x03\x00\x00\x00\xFF\xFF\xFF\x14\x00\x00\x00\x00", 12),
         " inbound data buffer exceeded"},
    };
    for (const auto& row : rows) {
        // A new stream for each row: fields remembered from an earlier one would let the first two
        // headers pass.
        rtmpChunkStream stream(bufferSize);
        EXPECT_EQ(parseError(stream, row.bytes), prefix.hideAsString() + row.error) << row.name;
    }
}

TEST(rtmpChunkStream, aLengthThatFitsTheBufferIsAwaited) {
    rtmpChunkStream stream(bufferSize);
    // The limit applies to the length in the header: 16384 equals the buffer and is awaited, while
    // 0x4001 = 16385 fails at once. The waiting message consumed nothing, so the same stream can
    // start on other bytes.
    const parsed_t p =
        parse(stream, chunked(3, 0, 20, 0, std::string(bufferSize, 'x')).substr(0, 500));
    EXPECT_FALSE(p.whole);
    EXPECT_EQ(
        parseError(stream, std::string("\x03\x00\x00\x00\x00\x40\x01\x14\x00\x00\x00\x00", 12)),
        prefix.hideAsString() + " inbound data buffer exceeded")
        << "one byte over the buffer";
}

TEST(rtmpChunkStream, whatGoesOutComesBackWhole) {
    // The sizes lie around the chunk limit of 128, with nothing at one end and a message of 125
    // chunks, still under the buffer size, at the other.
    for (size_t size : {0u, 1u, 127u, 128u, 129u, 1024u, 16000u}) {
        std::string payload(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // Bytes 128 apart differ, as 128 * 7 leaves 128 modulo 256, so chunks put together in
            // the wrong order or shifted would not compare equal.
            payload[i] = static_cast<char>(i * 7);
        }
        rtmpChunkStream stream(bufferSize);
        // Chunk stream 70 needs the two-byte basic header, so its continuations are parsed in that
        // form too.
        const std::string bytes = chunksOf(70, 1, 8, 42, payload);
        const parsed_t p = parse(stream, bytes);
        ASSERT_TRUE(p.whole) << size;
        EXPECT_EQ(p.consumed, static_cast<int>(bytes.size())) << size;
        EXPECT_EQ(p.payload, payload) << size;
        EXPECT_EQ(p.csid, 70);
        EXPECT_EQ(p.msid, 1);
        EXPECT_EQ(p.type, 8);
    }
}

} // namespace
