// Quillon frames, metadata pieces and the completeness rule, checked byte for byte.
#include "service/stream/quilMessage.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Each byte is the low eight bits of i * 7 + 3, so the run starts 3, 10, 17. As 7 is odd, the
// values repeat only after 256 bytes, and a payload copied from a slightly wrong offset no longer
// compares equal.
bytes pattern(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return b;
}

// A null pointer goes with length 0 here. The frame is then six header bytes and the zero trailer,
// with the type 0x7000 written high byte first.
TEST(quilMessage, emptyPayloadGivesSevenByteFrame) {
    bytes out;
    formMessage(nullptr, 0, 0x7000, out);
    EXPECT_EQ(out, (bytes{0x5A, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00}));
}

TEST(quilMessage, frameCarriesTypeLengthPayloadAndTrailer) {
    // The 0xEE already in the vector must survive in front of the frame: formMessage appends and
    // does not clear its output.
    bytes out{0xEE};
    bytes const payload{'a', 'b', 'c'};
    formMessage(payload.data(), payload.size(), 0x13902, out); // only the low 16 bits count
    EXPECT_EQ(out, (bytes{0xEE, 0x5A, 0x00, 0x39, 0x02, 0x00, 0x03, 'a', 'b', 'c', 0x00}));
}

// 16377 payload bytes and 7 bytes of framing make exactly 16384. The length field holds 0x3FF9,
// which is 63 * 256 + 249 = 16377.
TEST(quilMessage, largestPayloadFitsAndOneMoreThrows) {
    bytes const big = pattern(16378);
    bytes out;
    formMessage(big.data(), 16377, 0x7000, out);
    EXPECT_EQ(out.size(), 16384u);
    EXPECT_EQ(out[4], 0x3F);
    EXPECT_EQ(out[5], 0xF9);

    bytes untouched{1, 2, 3};
    try {
        formMessage(big.data(), 16378, 0x7000, untouched);
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "formMessage message payload 16378 is too big");
    }
    // The size is refused before anything is appended, so a caller that catches the exception
    // still has its earlier output intact.
    EXPECT_EQ(untouched, (bytes{1, 2, 3}));
}

TEST(quilMessage, appendQuilMessageFramesAnyLengthAsRun) {
    bytes const data = pattern(25);
    bytes out;
    unsigned long left = data.size();
    int frames = 0;
    while (left != 0) {
        // The return value is the number of bytes still to frame, so the next piece starts that
        // far before the end of the data. Here left goes 25, 15, 5, 0. The loop relies on a
        // non-zero maximum, because otherwise left would not shrink.
        left = appendQuilMessage(data.data() + (data.size() - left), left, 10, 0x8003, out);
        ++frames;
    }
    EXPECT_EQ(frames, 3);
    ASSERT_EQ(out.size(), 25u + 3 * 7);
    EXPECT_EQ(out[5], 10);
    // A full frame takes 10 + 7 = 17 bytes, so the later frames start at 17 and 34. Offset 5 in a
    // frame is the low byte of its length and offset 6 its first payload byte, which for the third
    // frame is data[20].
    EXPECT_EQ(out[17 + 5], 10);
    EXPECT_EQ(out[34 + 5], 5);
    EXPECT_EQ(out[34 + 6], data[20]);
}

// With a maximum of 0 the whole length comes back as left over. A caller looping until nothing is
// left has to rule out this maximum first.
TEST(quilMessage, appendQuilMessageWithZeroMaximumAppendsNothing) {
    bytes const data = pattern(5);
    bytes out;
    EXPECT_EQ(appendQuilMessage(data.data(), 5, 0, 0x7000, out), 5u);
    EXPECT_TRUE(out.empty());
}

struct bufferCase {
    unsigned long length;
    unsigned long maxPayload;
    unsigned long bufferSize;
    // Bytes of the payload that did not go into the frame. It equals length when nothing could be
    // written.
    unsigned long expectedLeft;
    unsigned long expectedPayload; // written; ignored when nothing is written
};

class formQuilMessageInBufferCases : public ::testing::TestWithParam<bufferCase> {};

TEST_P(formQuilMessageInBufferCases, writesCappedFrame) {
    bufferCase const& c = GetParam();
    bytes const data = pattern(c.length);
    // One byte more than the function is told about: it stays 0xCC unless the frame runs over the
    // end.
    bytes buffer(c.bufferSize + 1, 0xCC);
    unsigned long const left = formQuilMessageInBuffer(data.data(), c.length, c.maxPayload, 0x7000,
                                                       buffer.data(), c.bufferSize);
    EXPECT_EQ(left, c.expectedLeft);
    // A non-empty payload returned whole means no frame was written, not even a header. An empty
    // payload also returns its own length, 0, but does produce a frame, so it has to go on to the
    // checks below.
    if (left == c.length && c.length != 0) {
        EXPECT_EQ(buffer[0], 0xCC);
        return;
    }
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(quilFramePayloadLength(buffer.data()), c.expectedPayload);
    EXPECT_EQ(buffer[6 + c.expectedPayload], 0x00);
    EXPECT_EQ(buffer[c.bufferSize], 0xCC) << "wrote past the buffer";
}

// The payload written is the smallest of length, maxPayload and bufferSize - 7. For {20, 100, 16}
// that is 16 - 7 = 9, leaving 11; for {20000, 16377, 16384} it is 16377, leaving 3623. When that
// minimum is 0 for a non-empty payload, the buffer is left alone.
INSTANTIATE_TEST_SUITE_P(
    table, formQuilMessageInBufferCases,
    ::testing::Values(bufferCase{20000, 16377, 16384, 3623, 16377},
                      bufferCase{20, 16377, 7, 20, 0},   // no room for a payload byte
                      bufferCase{20, 16377, 6, 20, 0},   // no room for a header
                      bufferCase{20, 0, 16384, 20, 0},   // cap 0
                      bufferCase{0, 100, 16, 0, 0},      // empty payload: 7-byte frame
                      bufferCase{20, 100, 16, 11, 9},    // the buffer caps
                      bufferCase{20, 5, 16384, 15, 5})); // the maximum caps

// The string's closing zero counts as payload: "ACK" gives 4 payload bytes and a frame of 4 + 7 =
// 11. The last two zeros in the expected bytes are therefore the text's end and the frame's
// trailer.
TEST(quilMessage, textFormAddsZeroByteAndReportsFrameLength) {
    unsigned char buffer[16384];
    unsigned long frameLength = 99;
    EXPECT_EQ(formMessage(std::string("ACK"), 16377, 0x1009, buffer, sizeof buffer, frameLength),
              0u);
    EXPECT_EQ(frameLength, 11u);
    EXPECT_EQ(bytes(buffer, buffer + 11),
              (bytes{0x5A, 0x00, 0x10, 0x09, 0x00, 0x04, 'A', 'C', 'K', 0x00, 0x00}));

    // Seven bytes hold the framing but no payload, so all 4 bytes, closing zero included, are
    // left. frameLength goes from 11 back to 0, so a stale length cannot be taken for a written
    // frame.
    EXPECT_EQ(formMessage(std::string("ACK"), 16377, 0x1009, buffer, 7, frameLength), 4u);
    EXPECT_EQ(frameLength, 0u);
}

TEST(quilMessage, fortyThousandByteDocumentGivesThreePieces) {
    bytes const doc = pattern(40000);
    bytes out;
    createMetadataMessages(doc.data(), doc.size(), 0x3902, 16377, out, 1);

    // Each piece spends 6 payload bytes on its own header, leaving 16377 - 6 = 16371 for the
    // document. The last piece gets 40000 - 2 * 16371 = 7258.
    unsigned long const sizes[3] = {16371, 16371, 7258};
    size_t at = 0;
    unsigned long docOffset = 0;
    for (int index = 1; index <= 3; ++index) {
        ASSERT_LT(at + 6, out.size());
        unsigned char const* frame = out.data() + at;
        unsigned long const n = quilFramePayloadLength(frame);
        EXPECT_EQ(frame[0], 0x5A);
        EXPECT_EQ(quilFrameType(frame), 0x3902);
        EXPECT_EQ(n, sizes[index - 1] + 6);
        EXPECT_EQ(getBigEndian16(frame + 6), 1);      // id
        EXPECT_EQ(getBigEndian16(frame + 8), 3);      // span
        EXPECT_EQ(getBigEndian16(frame + 10), index); // index
        // Document bytes start at 12, after the 6-byte frame header and the three 16-bit words for
        // id, span and index. They end at 6 + n because n counts those words too.
        EXPECT_EQ(bytes(frame + 12, frame + 6 + n),
                  bytes(doc.begin() + docOffset, doc.begin() + docOffset + sizes[index - 1]));
        EXPECT_EQ(frame[6 + n], 0x00);
        docOffset += sizes[index - 1];
        at += n + 7;
    }
    // Stepping by n + 7 must land exactly on the end, which shows there is no fourth frame and no
    // stray byte.
    EXPECT_EQ(at, out.size());
}

TEST(quilMessage, emptyDocumentGivesNoMessages) {
    bytes out;
    createMetadataMessages(nullptr, 0, 0x3901, 16377, out, 1);
    EXPECT_TRUE(out.empty());
}

// The piece header alone takes 6 bytes, so a maximum up to 6 leaves no room for the document and
// cutting could not advance. The refusal comes before any output.
TEST(quilMessage, maximumOfSixOrLessRefusesToCut) {
    bytes const doc = pattern(10);
    for (unsigned long max : {0ul, 1ul, 6ul}) {
        bytes out;
        EXPECT_THROW(createMetadataMessages(doc.data(), doc.size(), 0x3901, max, out, 1),
                     std::runtime_error);
        EXPECT_TRUE(out.empty());
    }
    bytes out;
    createMetadataMessages(doc.data(), doc.size(), 0x3901, 7, out, 1);
    EXPECT_EQ(out.size(), 10u * (7 + 7)); // ten pieces of one byte each
}

// A maximum of 20000 would put 19994 document bytes and the 6-byte piece header into one frame,
// above the 16377 a frame can carry. The document is long enough to fill that first piece.
TEST(quilMessage, pieceAboveFrameLimitThrows) {
    bytes const doc = pattern(20000);
    bytes out;
    EXPECT_THROW(createMetadataMessages(doc.data(), doc.size(), 0x3901, 20000, out, 1),
                 std::runtime_error);
}

TEST(quilMessage, readerDiscardsJunkThenRecognisesFrame) {
    bytes buffer;
    // A wrong first byte is enough for a verdict: the reader does not wait for a whole header
    // before asking for a discard.
    for (unsigned char junk : {0x01, 0x02}) {
        buffer.push_back(junk);
        EXPECT_EQ(checkQuilFrame(buffer.data(), buffer.size(), 16377), quilFrameStatus::discard);
        buffer.clear();
    }
    // flags byte and trailer are not examined
    bytes const frame{0x5A, 0x77, 0x10, 0x01, 0x00, 0x02, 'h', 'i', 0x55};
    // Every shorter prefix must ask for more, including 6 bytes, where the header is whole, and 8,
    // where just the trailer is absent. The frame is complete at 6 + 2 + 1 = 9 bytes.
    for (size_t n = 1; n < frame.size(); ++n) {
        buffer.assign(frame.begin(), frame.begin() + n);
        EXPECT_EQ(checkQuilFrame(buffer.data(), buffer.size(), 16377), quilFrameStatus::needMore)
            << n;
    }
    EXPECT_EQ(checkQuilFrame(frame.data(), frame.size(), 16377), quilFrameStatus::complete);
}

// With a maximum payload of 16 the longest frame is 16 + 7 = 23 bytes, so 24 held bytes are too
// many. At 23 the answer is needMore, since the length field made of two 0x5A bytes reads 23130.
TEST(quilMessage, bufferBeyondMaximumIsTooLarge) {
    bytes const frame(16 + 8, 0x5A);
    EXPECT_EQ(checkQuilFrame(frame.data(), frame.size(), 16), quilFrameStatus::tooLarge);
    EXPECT_EQ(checkQuilFrame(frame.data(), 23, 16), quilFrameStatus::needMore);
}

TEST(quilMessage, bigEndianWords) {
    unsigned char b[4];
    putBigEndian32(0x01020304, b);
    EXPECT_EQ(bytes(b, b + 4), (bytes{1, 2, 3, 4}));
    EXPECT_EQ(getBigEndian32(b), 0x01020304u);
    // A value with the top bit set must come back unchanged, without sign trouble when the bytes
    // are joined.
    putBigEndian32(0xFFFFFFFE, b);
    EXPECT_EQ(getBigEndian32(b), 0xFFFFFFFEu);
}

} // namespace
