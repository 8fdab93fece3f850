// The stream registry: creation, takeover by a returning source, counted references, kills
// and the dead pool.
#include "support/streamTestHelpers.h"

#include "support/logCapture.h"

#include <stdexcept>

namespace {

using namespace streamtest;

// Drives the registry's static functions through the fixture's create helpers and checks the
// outcome by ID lookup, enumeration and total count. A source's creation call and a successful
// accessStream each take one reference, given back by streamSourceLost and streamClientLost
// respectively, and the object goes with its last reference. A killed or replaced stream leaves
// the ID lookup and the enumeration at once but stays in the total until then. The tests therefore
// release what they took as their last use of a pointer.
class streamRegistry : public streamFixture {};

TEST_F(streamRegistry, sourceGetsStreamWithOneReference) {
    streamData* s = createV1(3, mpegHeaders());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ID(), 3u);
    EXPECT_TRUE(streamData::isSourceConnected(s));
    EXPECT_EQ(streamData::totalStreams(), 1u);
    EXPECT_EQ(streamData::enumStreams(0), 3u);
    streamData::streamSourceLost(s); // the last reference: the stream goes
    EXPECT_EQ(streamData::totalStreams(), 0u);
    // A lookup that finds nothing returns null and takes no reference, so no streamClientLost
    // follows.
    EXPECT_EQ(streamData::accessStream(3), nullptr);
}

TEST_F(streamRegistry, secondSourceIsRefusedEvenWithOtherFormat) {
    streamData* s = createV1(4, mpegHeaders());
    // While a source is attached the ID alone decides, so the same format is refused just as the
    // other protocol is. Neither refusal takes a reference, and one release at the end is enough.
    EXPECT_EQ(createV1(4, mpegHeaders()), nullptr);
    EXPECT_EQ(createQuil(4, quilConfig()), nullptr);
    EXPECT_EQ(streamData::totalStreams(), 1u);
    streamData::streamSourceLost(s);
}

TEST_F(streamRegistry, returningSourceWithSameFormatTakesItsStreamOver) {
    streamData* s = createV1(5, mpegHeaders());
    streamData* listener = streamData::accessStream(5);
    ASSERT_EQ(listener, s);
    unsigned char const audio[] = {1, 2, 3, 4};
    // Four bytes move the write position from 0 to 4, which later tells a continued ring from a
    // newly created one.
    s->writeKx1Data(audio, sizeof audio);
    streamData::streamSourceLost(s);

    // the listener keeps the stream alive, without a source
    EXPECT_FALSE(streamData::isSourceConnected(listener));
    EXPECT_EQ(streamData::enumStreams(0), 5u);
    EXPECT_FALSE(listener->isDead());

    streamData* again = createV1(5, mpegHeaders());
    // Same object, but the takeover took a new source reference: with the listener's there are two
    // again, hence the two releases below.
    EXPECT_EQ(again, s);
    EXPECT_TRUE(streamData::isSourceConnected(s));
    EXPECT_EQ(s->getKx1RingBuffer().pos, 4u) << "the rings carry on";
    // A listener back from its backup file goes on at the returning source's first write, not
    // in the audio it heard before the source left.
    EXPECT_EQ(s->kx1Channel().returnPosition(0u), 4u);
    streamData::streamSourceLost(again);
    streamData::streamClientLost(listener);
}

TEST_F(streamRegistry, changedFormatMovesOldStreamToDeadPool) {
    kxtest::logCapture log;
    set("streamdatadebug", "1");
    streamData* old = createV1(6, mpegHeaders());
    streamData* listener = streamData::accessStream(6);
    // The source has to leave first, or the next creation would be refused. The listener's
    // reference keeps the old stream registered, so the new format has something to conflict with.
    streamData::streamSourceLost(old);

    streamData* fresh = createV1(6, {{"content-type", "audio/aacp"}, {"icy-br", "128"}});
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(listener->isDead());
    // Dead streams carry ID 0, which leaves 6 free for the new stream. The total counts both
    // objects, while the enumeration lists 6 and then ends with 0.
    EXPECT_EQ(listener->ID(), 0u);
    EXPECT_EQ(streamData::totalStreams(), 2u);
    EXPECT_EQ(streamData::enumStreams(0), 6u);
    EXPECT_EQ(streamData::enumStreams(1), 0u);

    streamData::streamClientLost(listener); // deletes the dead one
    EXPECT_EQ(streamData::totalStreams(), 1u);
    streamData* lookup = streamData::accessStream(6);
    // Deleting the dead stream must not remove the entry for 6, which now belongs to another
    // object.
    EXPECT_EQ(lookup, fresh) << "the newer stream keeps its ID";
    streamData::streamClientLost(lookup);
    streamData::streamSourceLost(fresh);
    EXPECT_TRUE(log.waitForLine('D', "_createStreamOfType Source has changed. Moving old stream 6 "
                                     "to dead pool and creating a new one."));
    // The old stream lost its ID before its cleanup, so its line names 0; only the newer stream is
    // logged as 6.
    EXPECT_TRUE(log.waitForLine('D', "_reduceReferenceCount Cleaning up stream ID 0"));
    EXPECT_TRUE(log.waitForLine('D', "_reduceReferenceCount Cleaning up stream ID 6"));
}

TEST_F(streamRegistry, autoDumpKillsStreamWhenSourceLeaves) {
    set("autodumpusers", "1");
    streamData* s = createV1(7, mpegHeaders());
    streamData* listener = streamData::accessStream(7);
    streamData::streamSourceLost(s);
    EXPECT_TRUE(listener->isDead());
    // The listener's reference keeps the object in the total, yet nobody new can reach it by ID.
    EXPECT_EQ(streamData::accessStream(7), nullptr);
    EXPECT_EQ(streamData::totalStreams(), 1u);
    streamData::streamClientLost(listener);
}

TEST_F(streamRegistry, perStreamAutoDumpOffOverridesGlobal) {
    set("autodumpusers", "1");
    // The setting for ID 8 wins over the global "1", so losing the source leaves this stream alive
    // for its listener.
    globalConfig.assign_stream_autoDumpUsers(8, "0");
    streamData* s = createV1(8, mpegHeaders());
    streamData* listener = streamData::accessStream(8);
    streamData::streamSourceLost(s);
    EXPECT_FALSE(listener->isDead());
    streamData::streamClientLost(listener);
}

TEST_F(streamRegistry, killAllKeepsObjectsUntilLastReferenceGoes) {
    streamData* a = createV1(9, mpegHeaders());
    streamData* b = createV1(10, mpegHeaders());
    streamData* listener = streamData::accessStream(10);
    // Killing returns no references: a still has one and b has two. After both source releases
    // only b remains, held by the listener.
    streamData::killAllStreams();
    EXPECT_TRUE(a->isDead());
    EXPECT_TRUE(b->isDead());
    EXPECT_EQ(streamData::enumStreams(0), 0u);
    EXPECT_EQ(streamData::totalStreams(), 2u);
    streamData::streamSourceLost(a);
    streamData::streamSourceLost(b);
    EXPECT_EQ(streamData::totalStreams(), 1u);
    streamData::streamClientLost(listener);
}

TEST_F(streamRegistry, killByIDAndEnumerationInIDOrder) {
    EXPECT_EQ(streamData::enumStreams(0), 0u);
    // Created as 30, 12, 20, so creation order differs from ID order. With 20 killed, the
    // enumeration gives 12, 30 and then 0 as its end.
    streamData* c = createV1(30, mpegHeaders());
    streamData* a = createV1(12, mpegHeaders());
    streamData* b = createV1(20, mpegHeaders());
    streamData::killStreamByID(20);
    streamData::killStreamByID(99); // nothing there
    EXPECT_EQ(streamData::enumStreams(0), 12u);
    EXPECT_EQ(streamData::enumStreams(1), 30u);
    EXPECT_EQ(streamData::enumStreams(2), 0u);
    EXPECT_TRUE(b->isDead());
    // The killed stream b is included, because its source reference is still outstanding.
    for (streamData* s : {a, b, c}) {
        streamData::streamSourceLost(s);
    }
}

TEST_F(streamRegistry, unknownReferenceIsAFatalError) {
    int notAStream = 0;
    try {
        // The pointer leads to a plain int, so it can serve only for comparison with known
        // streams; the mismatch must surface as an exception.
        streamData::streamClientLost(reinterpret_cast<streamData*>(&notAStream));
        FAIL() << "no exception";
    } catch (std::logic_error const& e) {
        EXPECT_STREQ(e.what(),
                     "_reduceReferenceCount Fatal internal error. Stream reference counts "
                     "corrupted");
    }
}

TEST_F(streamRegistry, lookupsOfMissingStreams) {
    streamData::streamInfo info;
    info.name = "untouched";
    // Both flags start as true, so the false results prove that the call writes them, while the
    // preset name shows that info is left alone.
    bool connected = true;
    bool listed = true;
    streamData::getStreamInfo(13, connected, listed, info);
    EXPECT_FALSE(connected);
    EXPECT_FALSE(listed);
    EXPECT_EQ(info.name, "untouched");
    EXPECT_TRUE(streamData::getStreamContentType(13).empty());
    EXPECT_FALSE(streamData::streamHasSourceInfo(13));
    EXPECT_EQ(streamData::accessStream(13, connected), nullptr);
    EXPECT_FALSE(connected);
}

TEST_F(streamRegistry, lookupsOfLiveStream) {
    streamData::headerMap_t headers = mpegHeaders();
    headers["icy-name"] = "Station";
    streamData* s = createV1(14, headers, "http://127.0.0.1:9000/relay");
    streamData::streamInfo info;
    bool connected = false;
    bool listed = true;
    streamData::getStreamInfo(14, connected, listed, info);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(listed); // not public
    EXPECT_EQ(info.name, "Station");
    EXPECT_EQ(streamData::getStreamContentType(14), "audio/mpeg");
    EXPECT_TRUE(streamData::streamHasSourceInfo(14));

    streamData* listener = streamData::accessStream(14, connected);
    EXPECT_EQ(listener, s);
    EXPECT_TRUE(connected);
    streamData::streamClientLost(listener);
    streamData::streamSourceLost(s);
}

TEST_F(streamRegistry, publicStreamCountsAsConnectedOnlyOnceTheDirectoryListsIt) {
    streamData::headerMap_t headers = mpegHeaders();
    headers["icy-pub"] = "1";
    streamData* s = createV1(15, headers);
    bool connected = true;
    streamData* listener = streamData::accessStream(15, connected);
    EXPECT_FALSE(connected); // no directory client runs, so nothing lists it
    // The lookup returned the stream and took a reference even though connected came back false,
    // so it must be released all the same.
    streamData::streamClientLost(listener);

    set("yp2", "0");
    // The flag is still false from the previous lookup. With yp2 at "0" the same public stream
    // counts as connected without being listed.
    listener = streamData::accessStream(15, connected);
    EXPECT_TRUE(connected);
    streamData::streamClientLost(listener);
    streamData::streamSourceLost(s);
}

TEST_F(streamRegistry, updateSourceInfoSetsAuthhashAndLimit) {
    streamData* s = createV1(16, mpegHeaders());
    streamData::updateSourceInfo(s, "newhash", 7);
    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_EQ(info.authHash, "newhash");
    EXPECT_EQ(info.maxUsers, 7u);
    streamData::streamSourceLost(s);
}

TEST_F(streamRegistry, failedRingAllocationFailsCreationWithLogLine) {
    kxtest::logCapture log;
    streamData::failRingAllocationForTesting(true);
    EXPECT_THROW(createV1(17, mpegHeaders()), std::runtime_error);
    // The exception leaves no half-made entry behind, neither in the total nor under the ID, so
    // there is nothing to release.
    EXPECT_EQ(streamData::totalStreams(), 0u);
    EXPECT_EQ(streamData::accessStream(17), nullptr);
    log.stop();
    bool found = false;
    for (auto const& line : log.lines()) {
        // An earlier hit is kept while the remaining lines are scanned. The text is searched for
        // as a substring, so a line may carry more around it.
        found = found || (line.type == 'E' &&
                          line.text.find("_setupBuffers Could not allocate ring buffers of "
                                         "1048576 bytes for stream 17") != std::string::npos);
    }
    EXPECT_TRUE(found);
}

} // namespace
