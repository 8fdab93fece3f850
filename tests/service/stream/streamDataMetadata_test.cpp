// Positioned metadata: lookups by position (across the 2^32 wrap), the trim, all three forms of
// a v1 title and of Quillon documents, conversion failures, song history and the cache flush.
#include "support/streamTestHelpers.h"

#include "foundation/logFloodLimiter.h"
#include "metadata/metadataConversion.h"
#include "service/stream/icyMetadataBlock.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"

#include <algorithm>

namespace {

using namespace streamtest;

// These tests go from the bare lookup and trim functions, through the container that also counts
// entries and bytes, to whole streams built by the shared fixture. The lower layers are tried with
// int values, where 0 means that nothing is in force. The stream tests add a title or document at
// the current position and read it back by position in the v1, 3901 and 3902 forms, often
// comparing with what the conversion functions give directly. Tests that count log lines stop the
// capture before they read its lines.
typedef metadataDeque_t<int> intDeque;

TEST(metadataLookup, positionsBeforeBetweenAndAfterEntries) {
    intDeque const empty;
    EXPECT_EQ(findMetadataAt(empty, 5), 0);
    // The value in force is that of the newest entry at or before the position asked for. It
    // therefore runs on to 199 for the entry at 100, and without end for the last one.
    intDeque const q = {{100, 1}, {200, 2}, {200, 3}, {300, 4}};
    EXPECT_EQ(findMetadataAt(q, 99), 0);
    EXPECT_EQ(findMetadataAt(q, 100), 1);
    EXPECT_EQ(findMetadataAt(q, 199), 1);
    EXPECT_EQ(findMetadataAt(q, 200), 3); // the later of two at one position
    EXPECT_EQ(findMetadataAt(q, 1000), 4);
}

TEST(metadataLookup, comparingInPlaceAgreesWithTheCopy) {
    intDeque const empty;
    EXPECT_TRUE(metadataAtIs(empty, 5, 0)) << "none in force is the empty value";
    EXPECT_FALSE(metadataAtIs(empty, 5, 1));
    // The last entry lies just below the wrap, 116 positions before the one at 100 when counted
    // modulo 2^32. The test fixes no value for such a mixed queue; it only demands that both
    // functions agree, over 25 pairs of position and value.
    intDeque const q = {{100, 1}, {200, 2}, {200, 3}, {0xFFFFFFF0u, 4}};
    for (uint32_t at : {99u, 100u, 199u, 200u, 0xFFFFFFF8u}) {
        for (int value : {0, 1, 2, 3, 4}) {
            EXPECT_EQ(metadataAtIs(q, at, value), findMetadataAt(q, at) == value)
                << "at " << at << " value " << value;
        }
    }
}

TEST(metadataLookup, entriesStraddlingTheWrap) {
    intDeque const q = {{0xFFFFFF00u, 1}, {0xFFFFFFF0u, 2}, {0x10, 3}};
    EXPECT_EQ(findMetadataAt(q, 0xFFFFFF80u), 1);
    EXPECT_EQ(findMetadataAt(q, 0xFFFFFFF8u), 2);
    // Position 0x05 is 21 positions after 0xFFFFFFF0 once the counter has wrapped. A plain
    // unsigned comparison would put it before all three entries and find nothing, so lookups have
    // to compare distances.
    EXPECT_EQ(findMetadataAt(q, 0x05), 2) << "in force from before the wrap";
    EXPECT_EQ(findMetadataAt(q, 0x10), 3);
    EXPECT_EQ(findMetadataAt(q, 0x20), 3);
    EXPECT_EQ(findMetadataAt(q, 0xFFFFFE00u), 0);
}

// With the newest position at 5000 the window starts at 5000 - 1024 = 3976. The entry at 3500 has
// to stay because it is the one in force there; the one at 3000 can go because 3500 has replaced
// it by then.
TEST(metadataLookup, trimKeepsOneEntryOlderThanTheWindow) {
    intDeque q;
    for (uint32_t p = 0; p <= 5000; p += 500) {
        q.emplace_back(p, static_cast<int>(p));
        trimMetadataDeque(q, p, 1024);
    }
    ASSERT_EQ(q.size(), 4u); // 3500 (older than the window), 4000, 4500, 5000
    EXPECT_EQ(q.front().first, 3500u);
    EXPECT_EQ(findMetadataAt(q, 5000 - 1024), 3500);
}

// Both entries are more than 2^31 positions behind 0x90000000, where a distance modulo 2^32 no
// longer tells old from new. Moving the one still in force to the window's edge keeps it
// comparable, and the older one is no longer needed.
TEST(metadataLookup, refreshMovesAStaleEntryToTheWindowEdge) {
    intDeque q = {{10, 1}, {20, 2}};
    refreshMetadataWindow(q, 0x90000000u, 1024);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.front().first, 0x90000000u - 1024);
    EXPECT_EQ(findMetadataAt(q, 0x90000000u - 10), 2);
}

// The caller passes each value's size to place, so these tests can claim any number of bytes for a
// plain int. The return value is how many old entries had to go.
typedef positionedMetadata<int> intQueue;

TEST(positionedMetadata, aValueAtTheNewestEntrysPositionReplacesIt) {
    intQueue q;
    EXPECT_EQ(q.place(100, 1, 10, 1024), 0u);
    EXPECT_EQ(q.place(100, 2, 20, 1024), 0u);
    EXPECT_EQ(q.entries(), 1u);
    // The first value's 10 bytes are taken off when it is replaced, which leaves 20 and not 30.
    EXPECT_EQ(q.bytes(), 20u);
    EXPECT_EQ(q.at(100), 2);
    EXPECT_EQ(q.place(101, 3, 5, 1024), 0u);
    EXPECT_EQ(q.entries(), 2u);
    EXPECT_EQ(q.bytes(), 25u);
    EXPECT_EQ(q.at(100), 2);
    EXPECT_EQ(q.at(101), 3);
    // Each round swaps the entry at 101, so the total stays at 20 + 16000 = 16020 bytes. If the
    // replaced sizes were not subtracted, it would grow to about 1.6 billion.
    for (int i = 0; i < 100000; ++i) {
        q.place(101, i, 16000, 1024);
    }
    EXPECT_EQ(q.entries(), 2u) << "a flood without audio between keeps one entry";
    EXPECT_EQ(q.bytes(), 16020u);
}

// Past a bound the oldest title goes, the next one standing in from its position; the newest
// are kept exactly.
TEST(positionedMetadata, theOldestTitlesGoPastTheBounds) {
    const struct {
        const char* name;
        size_t valueBytes;
        size_t kept;
    } rows[] = {
        {"entries", 100, intQueue::maxEntries},
        {"bytes", 200 * 1024, intQueue::maxBytes / (200 * 1024)},
        {"one value above the byte bound", intQueue::maxBytes + 1, 1},
    };
    for (const auto& row : rows) {
        intQueue q;
        size_t dropped = 0;
        for (int i = 0; i < 100; ++i) {
            // The window of 1048576 positions is far wider than the 990 that the hundred entries
            // span, so the trim by position removes nothing and each drop comes from a bound.
            dropped += q.place(static_cast<uint32_t>(1000 + 10 * i), i, row.valueBytes, 1u << 20);
        }
        EXPECT_EQ(q.entries(), row.kept) << row.name;
        EXPECT_EQ(dropped, 100 - row.kept) << row.name;
        EXPECT_EQ(q.bytes(), row.kept * row.valueBytes) << row.name;
        const int oldestKept = static_cast<int>(100 - row.kept);
        EXPECT_EQ(q.at(999), 0) << row.name << ": nothing before the first title's position";
        // With 64 entries kept, the oldest is number 36, placed at 1360. It must answer for 1000
        // too, because the entries that covered 1000 to 1359 are gone and a reader there still
        // needs a title.
        EXPECT_EQ(q.at(1000), oldestKept) << row.name << ": in force from the oldest position";
        EXPECT_EQ(q.at(1000 + 10 * 99), 99) << row.name;
        // Position 1989 is the last one before entry 99 begins at 1990, so entry 98 is in force
        // there. When only one entry is kept, 99 has taken over the whole range back to 1000.
        EXPECT_EQ(q.at(1000 + 10 * 98 + 9), row.kept > 1 ? 98 : 99) << row.name;
    }
}

TEST(positionedMetadata, theWindowsTrimAndRefreshKeepTheByteCount) {
    intQueue q;
    for (uint32_t p = 0; p <= 5000; p += 500) {
        q.place(p, static_cast<int>(p), 7, 1024);
    }
    ASSERT_EQ(q.entries(), 4u); // 3500 (older than the window), 4000, 4500, 5000
    // Entries that leave through the trim or the refresh must give back their bytes as well: four
    // entries of 7 make 28 here, and one makes 7 after the refresh. A count left too high would
    // make the byte bound drop titles too early.
    EXPECT_EQ(q.bytes(), 4u * 7);
    q.refreshWindow(0x90000000u, 1024);
    EXPECT_EQ(q.entries(), 1u);
    EXPECT_EQ(q.bytes(), 7u);
    EXPECT_EQ(q.at(0x90000000u - 10), 5000);
    q.clear();
    EXPECT_EQ(q.entries(), 0u);
    EXPECT_EQ(q.bytes(), 0u);
}

class streamMetadata : public streamFixture {
protected:
    // The document carried by a run of piece messages of one type.
    static std::string reassemble(bytes const& messages, int type) {
        std::string doc;
        for (frame_t const& f : splitFrames(messages)) {
            EXPECT_EQ(f.type, type);
            doc.append(f.payload.begin() + 6, f.payload.end());
        }
        return doc;
    }
};

// Every listener of the stream sends one copy of a title's ICY block, built when the title was
// recorded: the length byte, the text, NUL bytes to a whole number of 16-byte units.
TEST_F(streamMetadata, aRecordedTitleCarriesItsIcyBlockForEveryListener) {
    streamData* s = createV1(60, mpegHeaders());
    EXPECT_EQ(s->getKx1MetadataEntry(0), nullptr) << "no title recorded yet";
    s->addKx1MetadataAtCurrentPosition("Artist - Song");
    const auto first = s->getKx1MetadataEntry(0);
    const auto second = s->getKx1MetadataEntry(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.get(), second.get()) << "one record, shared";
    const std::string text = "StreamTitle='Artist - Song';"; // 28 bytes: two units
    EXPECT_EQ(first->info.metadata.hideAsString(), text);
    // One length byte and two units of 16 make 33. The text fills 28 of the 32 bytes, so four NUL
    // bytes follow it.
    ASSERT_EQ(first->icyBlock.size(), 33u);
    EXPECT_EQ(first->icyBlock[0], 2);
    EXPECT_EQ(std::string(first->icyBlock.begin() + 1, first->icyBlock.begin() + 29), text);
    EXPECT_EQ(std::count(first->icyBlock.begin() + 29, first->icyBlock.end(), 0), 4);

    s->addKx1MetadataAtCurrentPosition(std::string(5000, 'x'));
    const auto longOne = s->getKx1MetadataEntry(0);
    // The length is a single byte counting units of 16, so 255 units are the most it can state: 1
    // + 4080 = 4081 bytes. The second title stands at position 0 like the first and has replaced
    // it.
    EXPECT_EQ(longOne->icyBlock.size(), 1u + 255 * 16) << "cut to the longest block";
    EXPECT_EQ(longOne->icyBlock[0], 255);
    streamData::streamSourceLost(s);
}

// A title is cut where it comes in to what an ICY block's 255 units hold (4080 bytes), before a
// UTF-8 character boundary, whichever route brings it; one line says so, flood-limited.
TEST_F(streamMetadata, longTitlesAreCutAtIntakeWithOneLine) {
    // The single leading byte puts the character boundaries at 1, 4, 7 and so on, and the whole
    // title is 1 + 3 * 2000 = 6001 bytes, well over the limit.
    std::string const long3 = std::string(1, 'a') + [] {
        std::string t;
        for (int i = 0; i < 2000; ++i) {
            t += "\xE2\x82\xAC"; // three bytes a character
        }
        return t;
    }();
    struct {
        char const* route;
        int type; // 0: a v1 title
        std::string payload;
        std::string title;
    } const cases[] = {
        {"v1 title", 0, long3, long3},
        {"3902 document", 0x3902, "<metadata><TIT2>" + long3 + "</TIT2></metadata>", long3},
        {"3901 document", 0x3901,
         "<metadata><song><name>" + std::string(9000, 'n') + "</name></song></metadata>",
         std::string(9000, 'n')},
    };
    uint32_t id = 80;
    for (auto const& c : cases) {
        // A fresh capture for each case makes the count of one line at the end hold for that route
        // alone.
        kxtest::logCapture log;
        streamData* s = c.type ? createQuil(id++, quilConfig()) : createV1(id++, mpegHeaders());
        if (c.type) {
            s->addQuilMetadataAtCurrentPosition(static_cast<unsigned short>(c.type),
                                                bytes(c.payload.begin(), c.payload.end()));
        } else {
            s->addKx1MetadataAtCurrentPosition(c.payload);
        }
        std::string const text = s->getKx1Metadata(0).metadata.hideAsString();
        ASSERT_EQ(text.substr(0, 13), "StreamTitle='") << c.route;
        EXPECT_EQ(text.substr(text.size() - 2), "';") << c.route;
        // The wrapper takes 13 bytes in front and 2 behind, so the title is what remains after
        // removing 15.
        std::string const kept = text.substr(13, text.size() - 15);
        EXPECT_LE(kept.size(), icyMetadataBlock::maxTitleLength) << c.route;
        // Stepping back to the start of a three-byte character costs at most two bytes, so the
        // kept part must be longer than the limit less three.
        EXPECT_GT(kept.size(), icyMetadataBlock::maxTitleLength - 3) << c.route;
        EXPECT_EQ(c.title.compare(0, kept.size(), kept), 0) << c.route;
        // In UTF-8 a byte of the form 10xxxxxx continues a character. The first byte cut off must
        // not be one, or the kept part would end in half a character.
        EXPECT_NE(static_cast<unsigned char>(c.title[kept.size()]) & 0xC0, 0x80)
            << c.route << ": cut inside a character";
        streamData::streamInfo info;
        s->getAllInfo(info);
        if (c.type != 0x3901) { // a 3901 document's title does not reach the song history
            ASSERT_EQ(info.songHistory.size(), 1u) << c.route;
            std::string const title = info.songHistory[0].title.hideAsString();
            EXPECT_EQ(title, kept) << c.route;
        }
        streamData::streamSourceLost(s);
        log.stop();
        std::string const expected = " Title of " + std::to_string(c.title.size()) +
                                     " bytes cut to " +
                                     std::to_string(icyMetadataBlock::maxTitleLength) + " bytes";
        int lines = 0;
        for (auto const& line : log.lines()) {
            if (line.type == 'W' && line.text.find(expected) != std::string::npos) {
                ++lines;
            }
        }
        EXPECT_EQ(lines, 1) << c.route;
    }
}

// A document that declares entities (here internal ones that would expand a kilobyte into
// megabytes) gives no title at all.
TEST_F(streamMetadata, aDocumentWithEntitiesGivesNoTitle) {
    kxtest::logCapture log;
    streamData* s = createQuil(79, quilConfig());
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE metadata [<!ENTITY a \"aaaaaaaaaa\">";
    char name = 'b';
    // Each entity holds ten references to the one before it. With a at 10 bytes, b stands for 100,
    // c for 1000 and so on up to g with 10 million, all from a short document.
    for (; name < 'h'; ++name) {
        doc += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 10; ++i) {
            doc += std::string("&") + static_cast<char>(name - 1) + ";";
        }
        doc += "\">";
    }
    doc += "]><metadata><TIT2>&g;</TIT2></metadata>";
    s->addQuilMetadataAtCurrentPosition(0x3902, bytes(doc.begin(), doc.end()));
    EXPECT_TRUE(s->getKx1Metadata(0).metadata.empty());
    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_TRUE(info.songHistory.empty());
    streamData::streamSourceLost(s);
    log.stop();
    bool refused = false;
    for (auto const& line : log.lines()) {
        refused =
            refused || line.text.find("entity declarations are not accepted") != std::string::npos;
    }
    EXPECT_TRUE(refused);
}

TEST_F(streamMetadata, v1TitleIsKeptInAllThreeFormsAtEachPosition) {
    streamData* s = createV1(61, mpegHeaders());
    bytes const audio(100, 0);
    s->writeKx1Data(audio.data(), audio.size());
    s->addKx1MetadataAtCurrentPosition("Artist - Song");
    uint32_t const kx1At = s->getKx1RingBuffer().pos;

    EXPECT_EQ(s->getKx1Metadata(kx1At).metadata, "StreamTitle='Artist - Song';");
    EXPECT_TRUE(s->getKx1Metadata(kx1At).extension.empty());
    // The title takes effect exactly at position 100, where it was added; the byte before it still
    // has none.
    EXPECT_TRUE(s->getKx1Metadata(kx1At - 1).metadata.empty());
    EXPECT_EQ(reassemble(s->getKx2Metadata(kx1At), 0x3901),
              kx1TitleTo3901("Artist - Song", "%N").hideAsString());
    EXPECT_EQ(reassemble(s->getKx21Metadata(kx1At), 0x3902),
              kx1TitleTo3902("Artist - Song", "%N").hideAsString());
    EXPECT_TRUE(s->getKx2Metadata(kx1At - 1).empty());

    s->addKx1MetadataAtCurrentPosition("Next");
    // No audio came between the two titles, so the second replaces the first at this position. The
    // song history below still lists both, newest first, as it does not depend on positions.
    EXPECT_EQ(s->getKx1Metadata(kx1At).metadata, "StreamTitle='Next';");

    streamData::streamInfo info;
    s->getAllInfo(info);
    ASSERT_EQ(info.songHistory.size(), 2u);
    EXPECT_EQ(info.songHistory[0].title, "Next");
    EXPECT_EQ(info.songHistory[1].title, "Artist - Song");
    streamData::streamSourceLost(s);
}

TEST_F(streamMetadata, readerFindsTheTitleDueAtEachPosition) {
    streamData* s = createV1(71, mpegHeaders());
    bytes const audio(1000, 0);
    s->writeKx1Data(audio.data(), audio.size());
    s->addKx1MetadataAtCurrentPosition("One");
    s->writeKx1Data(audio.data(), audio.size());
    s->addKx1MetadataAtCurrentPosition("Two");
    s->writeKx1Data(audio.data(), audio.size());

    struct {
        uint32_t kx1;
        char const* title;
    } const rows[] = {{0, ""},
                      {999, ""},
                      {1000, "StreamTitle='One';"},
                      {1999, "StreamTitle='One';"},
                      {2000, "StreamTitle='Two';"},
                      {2999, "StreamTitle='Two';"}};
    for (auto const& row : rows) {
        EXPECT_EQ(s->getKx1Metadata(row.kx1).metadata.hideAsString(), row.title) << row.kx1;
    }
    // The Quillon forms are positioned in the same ring positions.
    EXPECT_TRUE(s->getKx2Metadata(999).empty());
    EXPECT_EQ(reassemble(s->getKx2Metadata(1000), 0x3901),
              kx1TitleTo3901("One", "%N").hideAsString());
    EXPECT_EQ(reassemble(s->getKx2Metadata(2000), 0x3901),
              kx1TitleTo3901("Two", "%N").hideAsString());
    EXPECT_EQ(reassemble(s->getKx21Metadata(1999), 0x3902),
              kx1TitleTo3902("One", "%N").hideAsString());
    EXPECT_EQ(reassemble(s->getKx21Metadata(2000), 0x3902),
              kx1TitleTo3902("Two", "%N").hideAsString());
    streamData::streamSourceLost(s);
}

TEST_F(streamMetadata, documentOf3902WithExtensionBlock) {
    streamData* s = createQuil(62, quilConfig());
    std::string const withoutBlock =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>Song</TIT2><TPE1>Band</TPE1>"
        "<TENC>Enc 1.0</TENC></metadata>";
    std::string const block = "<extension> <title seq=\"1\">Song</title><title seq=\"2\">Next"
                              "</title><soon>Soon Song</soon> </extension>";
    std::string doc = withoutBlock;
    // The block goes in just before the closing tag. The three forms read back below have to equal
    // those of the document without it, so it must be cut out before any conversion.
    doc.insert(doc.find("</metadata>"), block);
    s->addQuilMetadataAtCurrentPosition(0x3902, bytes(doc.begin(), doc.end()));

    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_EQ(info.encoder, "Enc 1.0");
    // The block's title with seq 1 is the current song, so only the one with seq 2 appears in the
    // list.
    ASSERT_EQ(info.extensionTitles.size(), 1u);
    EXPECT_EQ(info.extensionTitles[0], "Next");
    EXPECT_EQ(info.soonTitle, "Soon Song");
    ASSERT_EQ(info.songHistory.size(), 1u);
    EXPECT_EQ(info.songHistory[0].title, "Band - Song");

    streamData::kx1MetadataAndExtensionInfo const kx1 = s->getKx1Metadata(0);
    EXPECT_EQ(kx1.metadata, quil3902ToKx1Metadata(withoutBlock));
    // The extension text leaves out the enclosing tags and the spaces just inside them, and begins
    // with a tab.
    EXPECT_EQ(kx1.extension,
              "\t<title seq=\"1\">Song</title><title seq=\"2\">Next</title><soon>Soon Song</soon>");
    EXPECT_EQ(reassemble(s->getKx21Metadata(0), 0x3902), withoutBlock);
    EXPECT_EQ(reassemble(s->getKx2Metadata(0), 0x3901),
              quil3902To3901(withoutBlock).hideAsString());

    // the pending forms are the same messages
    s->writeQuilData(frame(0x8003, {1}));
    std::vector<frame_t> const kx21 = splitFrames(s->getKx21Metadata(0));
    EXPECT_EQ(kx21.size(), 1u);
    streamData::streamSourceLost(s);
}

TEST_F(streamMetadata, documentOf3901FeedsAllForms) {
    streamData* s = createQuil(63, quilConfig());
    std::string const doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><song><name>Song"
                            "</name><artist>Band</artist></song></metadata>";
    s->addQuilMetadataAtCurrentPosition(0x3901, bytes(doc.begin(), doc.end()));
    EXPECT_EQ(reassemble(s->getKx2Metadata(0), 0x3901), doc);
    // The v1 and 3902 forms are both checked against a direct conversion of the 3901 document,
    // while the 3901 form must carry the received text unchanged.
    EXPECT_EQ(s->getKx1Metadata(0).metadata, quil3901ToKx1Metadata(doc));
    EXPECT_EQ(reassemble(s->getKx21Metadata(0), 0x3902), quil3901To3902(doc).hideAsString());
    streamData::streamSourceLost(s);
}

TEST_F(streamMetadata, unreadable3901ReachesKx2Only) {
    kxtest::logCapture log;
    streamData* s = createQuil(64, quilConfig());
    std::string const doc = "<metadata><unclosed>";
    s->addQuilMetadataAtCurrentPosition(0x3901, bytes(doc.begin(), doc.end()));
    // The raw document needs no parsing to be passed on under its own type, so it reaches these
    // readers even though it cannot be read. The other two forms depend on a conversion and stay
    // empty.
    EXPECT_EQ(reassemble(s->getKx2Metadata(0), 0x3901), doc);
    EXPECT_TRUE(s->getKx21Metadata(0).empty());
    EXPECT_TRUE(s->getKx1Metadata(0).metadata.empty());
    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_TRUE(info.songHistory.empty());
    streamData::streamSourceLost(s);
    log.stop();
    int conversionErrors = 0;
    for (auto const& line : log.lines()) {
        if (line.type == 'E' &&
            (line.text.rfind("3901 => 3902 metadata conversion error. ", 0) == 0 ||
             line.text.rfind("3901 => Larkspan metadata conversion error. ", 0) == 0)) {
            EXPECT_NE(line.text.find(" 3901=\n<metadata><unclosed>"), std::string::npos);
            ++conversionErrors;
        }
    }
    // One line for each failed conversion, to 3902 and to the v1 title.
    EXPECT_EQ(conversionErrors, 2);
}

// A source may send unreadable documents as fast as it likes: each line quotes the document cut
// to 4096 bytes with its line feeds shown as "?", and only a few such lines a second go out.
TEST_F(streamMetadata, unreadableDocumentsAreQuotedCutAndOnlyAFewASecond) {
    kxtest::logCapture log;
    streamData* s = createQuil(66, quilConfig());
    std::string doc = "<metadata><TIT2>\n2099-01-01 00:00:00\tE\tmsg:forged\n";
    // The padding takes the document far past the 4096 bytes that may be quoted and leaves its
    // tags unclosed, so both conversions fail each time.
    doc.resize(20000, 'x');
    for (int i = 0; i < 40; ++i) {
        s->addQuilMetadataAtCurrentPosition(0x3902, bytes(doc.begin(), doc.end()));
    }
    streamData::streamSourceLost(s);
    log.stop();
    size_t quoting = 0;
    for (auto const& line : log.lines()) {
        size_t const quoted = line.text.find(" 3902=\n");
        if (line.type != 'E' || quoted == std::string::npos) {
            continue;
        }
        ++quoting;
        // The marker " 3902=" with its line feed is 7 characters long, so the quoted text starts
        // right after it.
        std::string const shown = line.text.substr(quoted + 7);
        EXPECT_EQ(shown.size(), 4096u);
        // The tabs have to be replaced as well as the line feeds, so that text from the document
        // cannot pass for a separate log entry.
        EXPECT_EQ(shown.rfind("<metadata><TIT2>?2099-01-01 00:00:00?E?msg:forged?", 0), 0u);
    }
    // Two kinds of line quote it (the two conversions); such long lines share an allowance of
    // about two a second, and the loop may cross into a second second.
    EXPECT_GE(quoting, 1u);
    // The forty documents could give 80 such lines. The bound allows two seconds' worth of the
    // shared byte allowance, in case the loop runs across a second's end.
    EXPECT_LE(quoting, 2 * (logFloodLimiter::longBytesPerSecond / 4096));
}

TEST_F(streamMetadata, otherMetadataTypesStoreNothing) {
    streamData* s = createQuil(65, quilConfig());
    s->addQuilMetadataAtCurrentPosition(0x3000, {1, 2, 3});
    EXPECT_TRUE(s->getKx2Metadata(0).empty());
    EXPECT_TRUE(s->getKx1Metadata(0).metadata.empty());
    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_TRUE(info.songHistory.empty());
    streamData::streamSourceLost(s);
}

TEST_F(streamMetadata, maximumPayloadOfSixBuildsNoMessagesWithOneErrorLine) {
    kxtest::logCapture log;
    streamData* s = createQuil(66, quilConfig(6));
    // The six bytes at the start of each message use up the whole payload, so no byte of a
    // document would fit. The v1 title needs no such messages and is still kept.
    s->addKx1MetadataAtCurrentPosition("Title");
    EXPECT_TRUE(s->getKx2Metadata(0).empty());
    EXPECT_TRUE(s->getKx21Metadata(0).empty());
    EXPECT_EQ(s->getKx1Metadata(0).metadata, "StreamTitle='Title';");
    s->writeQuilData(frame(0x8003, {1}));
    EXPECT_EQ(s->quilForm().inBandCount(), 0u) << "no metadata laid in";
    streamData::streamSourceLost(s);
    log.stop();
    int errors = 0;
    for (auto const& line : log.lines()) {
        errors += line.type == 'E' ? 1 : 0;
    }
    // Both message forms fail for the same title, yet only one error may be logged.
    EXPECT_EQ(errors, 1);
}

// A source sending titles faster than audio, here a byte of audio between two titles: each
// ring keeps its bounded number of them (the newest ones exactly, the oldest kept standing in
// for those dropped before it), and one warning a second says how many went.
TEST_F(streamMetadata, titlesFasterThanTheAudioAreBoundedWithOneWarningASecond) {
    kxtest::fakeClock clock;
    streamData* s = createV1(63, mpegHeaders());
    kxtest::logCapture log;
    bytes const audio(1, 0);
    uint32_t const firstAt = s->getKx1RingBuffer().pos;
    for (int i = 0; i < 200; ++i) {
        s->addKx1MetadataAtCurrentPosition("Title " + std::to_string(i));
        s->writeKx1Data(audio.data(), audio.size());
    }
    size_t const kept = positionedMetadata<int>::maxEntries;
    // With 64 titles kept out of 200, the oldest is "Title 136", and it answers for the position
    // where "Title 0" once stood.
    std::string const oldest = "Title " + std::to_string(200 - kept);
    EXPECT_EQ(s->getKx1Metadata(firstAt).metadata.hideAsString(), "StreamTitle='" + oldest + "';");
    EXPECT_EQ(s->getKx1Metadata(s->getKx1RingBuffer().pos).metadata.hideAsString(),
              "StreamTitle='Title 199';");
    EXPECT_EQ(reassemble(s->getKx21Metadata(firstAt), 0x3902),
              kx1TitleTo3902(oldest, "%N").hideAsString());
    std::string const warning = "[SRC 127.0.0.1:40000 sid=63] Titles arrive faster than the stream "
                                "plays them: the oldest waiting ones are dropped (";
    // The 65th title is the first to push one out, so the first warning counts 1. The clock stands
    // still for the rest of the loop, so the later drops are only counted.
    EXPECT_TRUE(log.waitForLine('W', warning + "1 since the last warning; at most 64 titles and "
                                               "1024 KiB of them wait in each ring)"));
    clock.advance(1);
    s->addKx1MetadataAtCurrentPosition("One more");
    // The loop drops 200 - 64 = 136 titles, 135 of them after the first warning. "One more" pushes
    // out another, which brings the count back to 136.
    EXPECT_TRUE(log.waitForLine('W', warning + std::to_string(200 - kept) +
                                         " since the last warning; at most 64 titles and 1024 "
                                         "KiB of them wait in each ring)"));
    log.stop();
    size_t warnings = 0;
    for (kxtest::logLine_t const& line : log.lines()) {
        warnings += line.text.rfind(warning, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(warnings, 2u) << "one a second";
    streamData::streamSourceLost(s);
}

TEST_F(streamMetadata, songHistoryFollowsItsLimit) {
    set("songhistory", "2");
    streamData* s = createV1(67, mpegHeaders());
    for (char const* title : {"a", "b", "c"}) {
        s->addKx1MetadataAtCurrentPosition(title);
    }
    streamData::streamInfo info;
    s->getAllInfo(info);
    ASSERT_EQ(info.songHistory.size(), 2u);
    EXPECT_EQ(info.songHistory[0].title, "c");

    globalConfig.assign_stream_songHistory(67, "1");
    // The lower limit is applied to the titles already held by this call, without waiting for a
    // new one.
    s->trimSongHistory();
    s->getAllInfo(info);
    EXPECT_EQ(info.songHistory.size(), 1u);

    globalConfig.assign_stream_songHistory(67, "0");
    // With a limit of 0 adding a title stores nothing and also removes the one still held, with no
    // separate trim.
    s->addKx1MetadataAtCurrentPosition("d");
    s->getAllInfo(info);
    EXPECT_TRUE(info.songHistory.empty());
    streamData::streamSourceLost(s);
}

TEST_F(streamMetadata, clearedCacheGivesNothingAndLaysNothing) {
    streamData* s = createV1(68, mpegHeaders());
    s->addKx1MetadataAtCurrentPosition("Title");
    s->clearCachedMetadata();
    EXPECT_TRUE(s->getKx1Metadata(0).metadata.empty());
    EXPECT_TRUE(s->getKx2Metadata(0).empty());
    EXPECT_TRUE(s->getKx21Metadata(100).empty());
    bytes const audio(10, 0);
    s->writeKx1Data(audio.data(), audio.size());
    // The flush must also drop what was waiting to be laid into the Quillon ring, or the title
    // would come back with the next audio.
    EXPECT_EQ(s->quilForm().inBandCount(), 0u);
    streamData::streamSourceLost(s);
}

TEST_F(streamMetadata, titleStaysInForceOverGigabytesWithoutNewMetadata) {
    set("fixedbuffersize", "1024");
    streamData* s = createV1(69, mpegHeaders());
    s->addKx1MetadataAtCurrentPosition("Long");
    // as if three gigabytes had been written since
    s->seedRingPositionsForTesting(0xC0000000u - 10);
    bytes const audio(20, 0);
    s->writeKx1Data(audio.data(), audio.size());
    uint32_t const pos = s->getKx1RingBuffer().pos;
    // The title was recorded at position 0, roughly 0xC0000000 positions back and so more than
    // half the 2^32 range. It is found only if its entry was moved along with the window, as in
    // the refresh test above.
    EXPECT_EQ(s->getKx1Metadata(pos - 5).metadata, "StreamTitle='Long';");
    EXPECT_FALSE(s->getKx2Metadata(pos - 5).empty());
    streamData::streamSourceLost(s);
}

TEST_F(streamMetadata, debugLinesNameTheOperation) {
    kxtest::logCapture log;
    set("streamdatadebug", "1");
    streamData* s = createV1(70, mpegHeaders());
    s->addKx1MetadataAtCurrentPosition("T");
    // The log names the stream by its address as a decimal number, so the expected text is built
    // from the pointer. One added title gives a line for each of the three forms.
    std::string const id = std::to_string(reinterpret_cast<intptr_t>(s));
    for (char const* form : {" kx1metadata", " kx2metadata", " kx21metadata"}) {
        EXPECT_TRUE(log.waitForLine('D', id + " addKx1MetadataAtCurrentPosition" + form));
    }
    streamData::streamSourceLost(s);
}

} // namespace
