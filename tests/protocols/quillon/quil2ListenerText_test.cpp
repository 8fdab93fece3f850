// The Quillon 2 listener's texts without a socket: both 200 heads byte for byte, the metadata
// document read back out of its messages (cut and short messages included) and its title; and
// the message boundaries a listener tracks while it sends.
#include "protocols/quillon/quil2ListenerText.h"

#include "protocols/quillon/quilFrameTracker.h"
#include "service/stream/quilMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns the server's string type into a plain one, so that the checks can compare, search and
// print it.
std::string text(const uniString::utf8& u) {
    return u.hideAsString();
}

// A full set of values that the tests change one at a time. The two bitrates differ, so a head
// that used the wrong one would show it, and 16377 is a 16384-byte frame less its 7 bytes of
// framing.
quil2ListenerText::okReplyFields_t sampleFields() {
    quil2ListenerText::okReplyFields_t f;
    f.isPublic = true;
    f.streamID = 2;
    f.avgBitrate = 128000;
    f.maxBitrate = 192000;
    f.name = "Quil Radio";
    f.genre = "Tests";
    f.url = "http://quil.example/";
    f.maxMessage = 16377;
    f.classType = 0x7000;
    return f;
}

// The whole text is compared, so order, spelling and the empty line at the end count as well. The
// one bitrate in this head is the average, 128000; the maximum does not appear.
TEST(quil2ListenerText, the21HeadListsTheStreamInItsOrder) {
    EXPECT_EQ(
        text(quil2ListenerText::okReply21(sampleFields())),
        "HTTP/1.1 200 OK\r\nServer: Quillon 2.1/Larkspan 2.0\r\nContent-Type: misc/quillon\r\n"
        "icy-pub: 1\r\nQuillon-SID: 2\r\nQuillon-Bitrate: 128000\r\n"
        "Quillon-Title: Quil Radio\r\nQuillon-Genre: Tests\r\n"
        "Quillon-URL: http://quil.example/\r\nQuillon-Max-Msg: 16377\r\n"
        "Quillon-Class-Type: 7000\r\n\r\n");
}

// The 2.0 head gives both bitrates but no title, genre, address or class type, and puts the
// message limit before the stream id.
TEST(quil2ListenerText, the20HeadListsTheStreamInItsOrder) {
    quil2ListenerText::okReplyFields_t f = sampleFields();
    // Makes this test cover the 0 of icy-pub, while the 2.1 test covers the 1.
    f.isPublic = false;
    EXPECT_EQ(text(quil2ListenerText::okReply20(f)),
              "HTTP/1.1 200 OK\r\nServer: Quillon 2.0\r\nContent-Type: misc/quillon\r\n"
              "icy-pub: 0\r\nQuillon-Max-Msg: 16377\r\nQuillon-SID: 2\r\n"
              "Quillon-Avg-Bitrate: 128000\r\nQuillon-Max-Bitrate: 192000\r\n\r\n");
}

// The number is written without a prefix or leading zeros: 10 becomes "A", not "0xA" or "000A".
TEST(quil2ListenerText, theClassTypeIsUpperCaseHexadecimal) {
    quil2ListenerText::okReplyFields_t f = sampleFields();
    f.classType = 10;
    EXPECT_NE(text(quil2ListenerText::okReply21(f)).find("\r\nQuillon-Class-Type: A\r\n\r\n"),
              std::string::npos);
    f.classType = 0x8003;
    EXPECT_NE(text(quil2ListenerText::okReply21(f)).find("\r\nQuillon-Class-Type: 8003\r\n"),
              std::string::npos);
}

// Name, genre and address come from the encoder. A line break left in a name would begin a header
// line of its own, so the breaks are taken out and the rest stays on the title's line. Percent
// signs must come through as text, not as a format, and 5000 characters must not be cut.
TEST(quil2ListenerText, peerTextsLoseTheirControlBytesAndMayBeLongAndHoldPercentSigns) {
    quil2ListenerText::okReplyFields_t f = sampleFields();
    f.name = "Evil\r\nSet-Cookie: x=1";
    f.genre = "100%s %d";
    f.url = std::string(5000, 'u');
    const std::string head = text(quil2ListenerText::okReply21(f));
    EXPECT_NE(head.find("\r\nQuillon-Title: EvilSet-Cookie: x=1\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nQuillon-Genre: 100%s %d\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nQuillon-URL: " + std::string(5000, 'u') + "\r\nQuillon-Max-Msg: "),
              std::string::npos);
}

// Splits a document into metadata messages laid end to end in one buffer. The payload limit
// includes a 6-byte piece header, so a limit of 16 leaves 10 bytes of the document in a message.
std::vector<unsigned char> pieces(const std::string& document, unsigned long maxPayload) {
    std::vector<unsigned char> out;
    createMetadataMessages(reinterpret_cast<const unsigned char*>(document.data()), document.size(),
                           0x3902, maxPayload, out, 1);
    return out;
}

// The document has 59 bytes: with a limit of 16 it travels as six slices, with 16377 as one, and
// both must join to the same text. No messages at all give an empty document.
TEST(quil2ListenerText, theDocumentIsTheSlicesOfItsMessagesJoined) {
    const std::string doc = "<?xml version=\"1.0\"?><metadata><TIT2>Song</TIT2></metadata>";
    EXPECT_EQ(text(quil2ListenerText::metadataDocument(pieces(doc, 16))), doc);
    EXPECT_EQ(text(quil2ListenerText::metadataDocument(pieces(doc, 16377))), doc);
    EXPECT_EQ(text(quil2ListenerText::metadataDocument({})), "");
}

// Twenty bytes make two messages of 23 bytes: 6 of header, 6 of piece header, 10 of data and the
// closing byte.
TEST(quil2ListenerText, aCutMessageEndsTheDocumentAndAShortOneAddsNothing) {
    const std::string doc = "0123456789abcdefghij";
    std::vector<unsigned char> messages = pieces(doc, 16); // 10 data bytes a message
    std::vector<unsigned char> cut = messages;
    // Takes away just the closing byte of the second message. Its ten data bytes are all there,
    // yet an incomplete message counts for nothing and the first slice is the whole result.
    cut.pop_back();
    EXPECT_EQ(text(quil2ListenerText::metadataDocument(cut)), "0123456789");

    // A message whose payload is shorter than its piece header, between two good ones.
    std::vector<unsigned char> withShort(messages.begin(), messages.begin() + 23);
    // Three bytes cannot hold the 6-byte piece header. Subtracting 6 from 3 without a check would
    // give a huge unsigned length, so such a message must be passed over.
    const unsigned char shortPayload[3] = {'x', 'y', 'z'};
    formMessage(shortPayload, 3, 0x3902, withShort);
    withShort.insert(withShort.end(), messages.begin() + 23, messages.end());
    // Past the short one the document goes on (it needs more than 12 bytes left to be read).
    EXPECT_EQ(text(quil2ListenerText::metadataDocument(withShort)), doc);
}

// The flag chooses the form of the document: false for the TPE1 and TIT2 tags, true for a song
// element with artist and name. Artist and title are joined by a dash, and a title alone stands
// without one.
TEST(quil2ListenerText, titlesComeFromEitherDocumentAndNeverFromBrokenOnes) {
    EXPECT_EQ(text(quil2ListenerText::documentTitle(
                  "<?xml version=\"1.0\"?><metadata><TPE1>Band</TPE1><TIT2>Song</TIT2></metadata>",
                  false)),
              "Band - Song");
    EXPECT_EQ(text(quil2ListenerText::documentTitle(
                  "<?xml version=\"1.0\"?><metadata><TIT2>Song</TIT2></metadata>", false)),
              "Song");
    EXPECT_EQ(text(quil2ListenerText::documentTitle(
                  "<?xml version=\"1.0\"?><metadata><song><artist>Band</artist><name>Song</name>"
                  "</song></metadata>",
                  true)),
              "Band - Song");
    // The title's text is there, but its tags are not closed. The document fails as a whole and
    // gives an empty title, not "cut".
    EXPECT_EQ(text(quil2ListenerText::documentTitle("<metadata><TIT2>cut", false)), "");
    EXPECT_EQ(text(quil2ListenerText::documentTitle("", false)), "");
}

// --- message boundaries ---

std::vector<unsigned char> frame(uint16_t type, size_t payload) {
    std::vector<unsigned char> f;
    // The filler is neither the sync byte nor zero, so a payload byte cannot be taken for the
    // start or the end of a frame. A payload of 0 gives the 7 framing bytes alone.
    const std::vector<unsigned char> bytes(payload, 0xAB);
    formMessage(bytes.data(), bytes.size(), type, f);
    return f;
}

// A socket may take any part of a message, so the tracker has to carry its place from one call to
// the next. The second message has no payload, which puts two boundaries just 7 bytes apart.
TEST(quilFrameTracker, findsBoundariesWhateverThePiecesTheBytesComeIn) {
    std::vector<unsigned char> run = frame(0x7000, 100); // 107 bytes
    const std::vector<unsigned char> second = frame(0x7000, 0);
    run.insert(run.end(), second.begin(), second.end()); // 114 in all
    // The sizes cut inside the header, at its end at 6, just past it, inside the payload, and
    // exactly at the first boundary. With 50 the third piece runs across the boundary at 107, and
    // 200 takes both messages in one call.
    for (size_t pieceSize : {1u, 3u, 6u, 7u, 50u, 107u, 200u}) {
        SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
        quilFrameTracker tracker;
        for (size_t at = 0; at < run.size(); at += pieceSize) {
            const size_t end = std::min(at + pieceSize, run.size());
            tracker.consume(run.data() + at, end - at);
            // Checked after each piece in both directions: at 107 and 114 the tracker must say
            // yes, anywhere else no.
            EXPECT_EQ(tracker.atBoundary(), end == 107 || end == 114) << "after byte " << end;
        }
    }
}

// The length stands at the end of the header, so before that the tracker can name only the
// header's end: after 2 bytes, 6 - 2 = 4. Once the header is in, it counts payload and closing
// byte: 10 + 1 = 11. A caller that wants the boundary therefore has to ask twice.
TEST(quilFrameTracker, tellsHowFarTheNextBoundaryOrHeaderEndIs) {
    const std::vector<unsigned char> f = frame(0x7000, 10); // 17 bytes
    quilFrameTracker tracker;
    // A new tracker stands between two messages, so nothing is left to send.
    EXPECT_EQ(tracker.bytesToBoundaryOrHeaderEnd(), 0u);
    tracker.consume(f.data(), 2);
    EXPECT_EQ(tracker.bytesToBoundaryOrHeaderEnd(), 4u) << "the header's end";
    tracker.consume(f.data() + 2, 4);
    EXPECT_EQ(tracker.bytesToBoundaryOrHeaderEnd(), 11u);
    tracker.consume(f.data() + 6, 11);
    EXPECT_TRUE(tracker.atBoundary());
}

} // namespace
