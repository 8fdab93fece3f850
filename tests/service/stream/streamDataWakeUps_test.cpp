// Listener wake-ups through the stream: joining a ring's wake-up list behind, at and across the
// wrap of the write position, one hand-over per network thread and write, which writes wake which
// rings, and the source's loss and every kind of kill.
#include "support/streamTestHelpers.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace streamtest;

// Stands in for a network thread: records each hand-over.
class recordingSink : public wakeUpSink {
public:
    // Copies the pointers out of the caller's array, so the record stays readable after the call
    // returns. One element of calls is one hand-over, which lets a test count the calls and the
    // entries in a call separately.
    void wakeUpEntries(wakeUpEntry* const* entries, size_t count) override {
        calls.emplace_back(entries, entries + count);
    }
    // The entries are not owned here. The tests below read the number of calls and their sizes and
    // follow none of these pointers, so an entry may be gone before the sink is.
    std::vector<std::vector<wakeUpEntry*>> calls;
};

// The index ties several things together: entries[i] of sleepers_t waits on rings[i], and the
// expected vectors of the tests list their flags in this order. Reordering the array changes what
// those vectors mean.
const ringKind rings[] = {ringKind::kx1, ringKind::kx2, ringKind::kx21};

// One sleeping listener of each kind (v1, Quillon 2.0, 2.1), all on one sink, all on the ring; like
// listeners they hold a reference on the stream until they have left its lists.
struct sleepers_t {
    // Takes a reference of its own through the stream's ID and checks that the ID still leads to
    // the same object. Joining at the channel's current write position leaves nothing to read,
    // which is why scheduleWakeUp must answer true.
    sleepers_t(streamData* s_, wakeUpSink* sink) : s(streamData::accessStream(s_->ID())) {
        EXPECT_EQ(s, s_);
        for (ringKind ring : rings) {
            streamChannelBase& channel = channelOf(s, ring);
            // One heap object per entry keeps its address fixed while the vector grows; the
            // hand-over to the sink later works with these same addresses.
            entries.push_back(std::make_unique<wakeUpEntry>(nullptr));
            entries.back()->setSink(sink);
            EXPECT_TRUE(channel.scheduleWakeUp(*entries.back(), channel.writePosition()));
        }
    }
    // Leaves the lists first and gives the reference back last, because that reference may be the
    // one that keeps the stream. A woken entry is already out of its list, so unscheduleWakeUp has
    // to accept an entry that is not listed.
    ~sleepers_t() {
        for (size_t i = 0; i < entries.size(); ++i) {
            channelOf(s, rings[i]).unscheduleWakeUp(*entries[i]);
        }
        streamData::streamClientLost(s);
    }
    // Gives one flag per kind in the order of rings, so a failed comparison shows which kind of
    // listener was or was not woken.
    std::vector<bool> pending() const {
        std::vector<bool> out;
        for (const auto& e : entries) {
            out.push_back(e->pending());
        }
        return out;
    }
    streamData* s;
    std::vector<std::unique_ptr<wakeUpEntry>> entries;
};

class streamWakeUps : public streamFixture {};

TEST_F(streamWakeUps, joiningBehindTheWritePositionReturnsAtOnceAndLeavesNothingListed) {
    streamData* s = createV1(71, mpegHeaders());
    unsigned char const audio[10] = {};
    s->writeKx1Data(audio, sizeof audio);
    recordingSink sink;
    wakeUpEntry entry(nullptr);
    entry.setSink(&sink);
    // The write position is 10 and the entry asks to sleep at 5, so five bytes are already
    // waiting. The false answer tells the caller to read on instead of sleeping.
    EXPECT_FALSE(s->kx1Channel().scheduleWakeUp(entry, 5));
    // Had the refused join still put the entry in the list, this second write would wake it and
    // the next two checks would fail.
    s->writeKx1Data(audio, sizeof audio);
    EXPECT_FALSE(entry.pending()) << "it is not in the list";
    EXPECT_TRUE(sink.calls.empty());
    streamData::streamSourceLost(s);
}

TEST_F(streamWakeUps, aWriteWakesEachListedListenerOnceAndEmptiesTheList) {
    streamData* s = createV1(72, mpegHeaders());
    recordingSink sink;
    sleepers_t sleepers(s, &sink); // its reference keeps the stream until the end
    EXPECT_EQ(sleepers.pending(), (std::vector<bool>{false, false, false}));
    unsigned char const audio[10] = {};
    // Ten bytes of v1 audio reach the Quillon listeners as well, framed as messages, so this one
    // write has to wake all three kinds.
    s->writeKx1Data(audio, sizeof audio);
    EXPECT_EQ(sleepers.pending(), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(sink.calls.size(), 1u) << "one hand-over for the ring written";
    // Clears the flags by hand, so that a flag set after the next write could come from that write
    // alone. The entries do not join again, and the flags therefore have to stay false.
    for (const auto& e : sleepers.entries) {
        e->takePending();
    }
    s->writeKx1Data(audio, sizeof audio);
    EXPECT_EQ(sleepers.pending(), (std::vector<bool>{false, false, false}))
        << "woken once: a listener joins again when it has caught up";
    streamData::streamSourceLost(s);
}

TEST_F(streamWakeUps, oneWriteHandsEachNetworkThreadItsListenersInOneCall) {
    streamData* s = createV1(73, mpegHeaders());
    recordingSink threadA;
    recordingSink threadB;
    std::vector<std::unique_ptr<wakeUpEntry>> listeners;
    // Entries 0 to 3 go to threadA and 4 to 6 to threadB, which gives the sizes 4 and 3 below.
    // Position 0 is the write position of a stream nothing was written to, so the joins succeed.
    for (int i = 0; i < 7; ++i) {
        listeners.push_back(std::make_unique<wakeUpEntry>(nullptr));
        listeners.back()->setSink(i < 4 ? &threadA : &threadB);
        EXPECT_TRUE(s->kx1Channel().scheduleWakeUp(*listeners.back(), 0));
    }
    unsigned char const audio[10] = {};
    s->writeKx1Data(audio, sizeof audio);
    // Fatal checks, because calls[0] is read below and indexing an empty vector is undefined.
    ASSERT_EQ(threadA.calls.size(), 1u);
    ASSERT_EQ(threadB.calls.size(), 1u);
    EXPECT_EQ(threadA.calls[0].size(), 4u);
    EXPECT_EQ(threadB.calls[0].size(), 3u);
    streamData::streamSourceLost(s);
}

TEST_F(streamWakeUps, whichWritesWakeWhichRings) {
    struct row_t {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing and
        // get the stream as their argument.
        void (*write)(streamData*);
        std::vector<bool> woken; // v1, Quillon 2.0, 2.1: all wait on the one ring
    } const rows[] = {
        {"empty raw write",
         [](streamData* s) { s->writeKx1Data(nullptr, 0); },
         {false, false, false}},
        {"metadata without audio",
         [](streamData* s) {
             // The empty write of the row before wakes nobody, so the wake-up expected here is
             // owed to the metadata.
             s->addKx1MetadataAtCurrentPosition("Title");
             s->writeKx1Data(nullptr, 0);
         },
         {true, true, true}},
        {"pass-through",
         [](streamData* s) { s->writeQuilPassThruData(frame(0x5000, {1})); },
         {true, true, true}},
        {"audio frame",
         [](streamData* s) {
             s->writeQuilData(frame(0x7000, {1, 2, 3}));
         },
         {true, true, true}},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        streamData* s = createQuil(74, quilConfig());
        recordingSink sink;
        {
            // The inner scope makes the sleepers leave the lists and return their reference before
            // the source goes. The sink is declared outside it and so outlives the entries that
            // point to it.
            sleepers_t sleepers(s, &sink);
            row.write(s);
            EXPECT_EQ(sleepers.pending(), row.woken);
        }
        streamData::streamSourceLost(s);
        // The next row creates stream 74 again, so nothing of this one may remain to be taken
        // over.
        streamData::killAllStreams();
    }
}

TEST_F(streamWakeUps, aPositionJustBelowTheWrapWaitsAndTheNextWriteWakesIt) {
    streamData* s = createV1(75, mpegHeaders());
    s->seedRingPositionsForTesting(0xFFFFFFF0u);
    wakeUpEntry entry(nullptr);
    // The position equals the seeded write position, so there is nothing to read and the entry is
    // listed. It has no sink, because the test looks at the pending flag alone.
    EXPECT_TRUE(s->kx1Channel().scheduleWakeUp(entry, 0xFFFFFFF0u));
    unsigned char const audio[32] = {};
    s->writeKx1Data(audio, sizeof audio); // the write position wraps to 0x10
    EXPECT_TRUE(entry.pending());
    streamData::streamSourceLost(s);
}

TEST_F(streamWakeUps, dataBeyondTheWrapIsSeenAtOnce) {
    streamData* s = createV1(76, mpegHeaders());
    s->seedRingPositionsForTesting(0xFFFFFFF0u);
    unsigned char const audio[32] = {};
    s->writeKx1Data(audio, sizeof audio);
    wakeUpEntry entry(nullptr);
    // The write position is now 0x10. Taken modulo 2^32, 0x10 - 0xFFFFFFF8 is 24, so 24 bytes wait
    // for this reader, although its position is the larger number of the two.
    EXPECT_FALSE(s->kx1Channel().scheduleWakeUp(entry, 0xFFFFFFF8u))
        << "a plain comparison would put it to sleep";
    streamData::streamSourceLost(s);
}

void writeOneByte(streamData* s) {
    unsigned char const audio[1] = {7};
    s->writeKx1Data(audio, sizeof audio);
}

TEST_F(streamWakeUps, anEntryThatLeftIsNotWoken) {
    streamData* s = createV1(78, mpegHeaders());
    wakeUpEntry entry(nullptr);
    EXPECT_TRUE(s->kx1Channel().scheduleWakeUp(entry, 0));
    s->unscheduleKx1WakeUp(entry);
    // Leaving a second time must do no harm. The destructor of sleepers_t depends on the same rule
    // when it unschedules entries that a write has already taken out of the list.
    s->unscheduleKx1WakeUp(entry);
    writeOneByte(s);
    EXPECT_FALSE(entry.pending());
    streamData::streamSourceLost(s);
}

// Neither the source's loss nor a kill writes anything into a ring, so they wake every listener
// of every ring themselves: the listeners turn to the backup file, or leave, at once.
TEST_F(streamWakeUps, losingTheSourceAndEveryKindOfKillWakeEveryListedListener) {
    struct row_t {
        const char* name;
        bool autoDumpUsers;
        bool sourceGoneBefore; // the listeners joined after the source left
        // What isDead() must answer right after the event. Losing the source kills the stream with
        // autodumpusers and leaves it alive without.
        bool dies;
        bool eventTakesTheSource; // the event gives the source's reference back
        void (*event)(streamData*);
    } const rows[] = {
        {"source lost", false, false, false, true,
         [](streamData* s) { streamData::streamSourceLost(s); }},
        {"source lost with autodumpusers", true, false, true, true,
         [](streamData* s) { streamData::streamSourceLost(s); }},
        {"kill by id", false, false, true, false,
         [](streamData* s) { streamData::killStreamByID(s->ID()); }},
        {"kill all", false, false, true, false, [](streamData*) { streamData::killAllStreams(); }},
        {"a source of another format", false, true, true, false,
         [](streamData* s) {
             // Stream 79 was announced as MPEG and lives on through its listeners, so an AAC
             // source is a change of format: the old stream dies and a new one is made. That one's
             // source is returned here, which leaves s as the stream under test.
             streamData* other = createV1(79, {{"content-type", "audio/aacp"}});
             EXPECT_NE(other, s);
             streamData::streamSourceLost(other);
         }},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        set("autodumpusers", row.autoDumpUsers ? "1" : "0");
        streamData* s = createV1(79, mpegHeaders());
        EXPECT_TRUE(s->sourceAttached());
        // This reference also lets the test go on using s after the source, and later the
        // sleepers, have given theirs back.
        streamData* const held = streamData::accessStream(79); // as a listener's reference
        if (row.sourceGoneBefore) {
            streamData::streamSourceLost(s);
        }
        recordingSink sink;
        {
            sleepers_t sleepers(s, &sink);
            row.event(s);
            EXPECT_EQ(s->isDead(), row.dies);
            // For "kill by id" both flags are false, so the dead stream must still report an
            // attached source. For "source lost" the second flag is true and the source must be
            // gone.
            const bool sourceGone = row.sourceGoneBefore || row.eventTakesTheSource;
            EXPECT_EQ(s->sourceAttached(), !sourceGone) << "a killed stream's source leaves later";
            EXPECT_EQ(sleepers.pending(), (std::vector<bool>{true, true, true}));
        }
        // The source's reference is returned exactly once per row: before the sleepers join, by
        // the event, or here.
        if (!row.sourceGoneBefore && !row.eventTakesTheSource) {
            streamData::streamSourceLost(s);
        }
        streamData::streamClientLost(held);
        streamData::killAllStreams();
        EXPECT_EQ(streamData::totalStreams(), 0u);
    }
}

TEST_F(streamWakeUps, aSourceTakingOverTheStreamIsAttachedAgain) {
    streamData* s = createV1(80, mpegHeaders());
    // The stream has to outlast its source, since s is read and taken over after the loss; the
    // reader is there for that.
    testReader keepsTheStream(s, ringKind::kx1);
    streamData::streamSourceLost(s);
    EXPECT_FALSE(s->isDead()) << "without autodumpusers the stream stays";
    streamData* again = createV1(80, mpegHeaders());
    EXPECT_EQ(again, s) << "taken over";
    EXPECT_TRUE(s->sourceAttached());
    streamData::streamSourceLost(again);
}

// A kill wakes the stream's feeder too: one whose encoder sends nothing would otherwise see the
// dead stream only at its read time-out, and the shutdown would wait for it. A feeder that has
// given the stream up is no longer woken (it may be gone), nor is one by its own leaving.
TEST_F(streamWakeUps, aKillWakesTheAttachedFeederOnce) {
    struct row_t {
        const char* name;
        bool autoDumpUsers;
        // With the feeder gone, the reference in held is what still leaves a stream for the kill
        // to reach.
        bool feederLeftBefore;
        bool eventTakesTheSource; // the event gives the feeder's reference back
        bool woken;
        void (*event)(streamData*);
    } const rows[] = {
        {"kill by id", false, false, false, true,
         [](streamData* s) { streamData::killStreamByID(s->ID()); }},
        {"kill all", false, false, false, true, [](streamData*) { streamData::killAllStreams(); }},
        {"kill all after the feeder left", false, true, false, false,
         [](streamData*) { streamData::killAllStreams(); }},
        {"its own leaving with autodumpusers", true, false, true, false,
         [](streamData* s) { streamData::streamSourceLost(s); }},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        set("autodumpusers", row.autoDumpUsers ? "1" : "0");
        recordingSink sink;
        wakeUpEntry feeder(nullptr);
        feeder.setSink(&sink);
        streamData::sourceDescription_t source = testSource(40000);
        // The stream learns of its feeder through the source description. The entry is a local of
        // this loop, so the source has to be given back before the row ends.
        source.feeder = &feeder;
        streamData* s = streamData::createNewStream(81, mpegHeaders(), source);
        streamData* const held = streamData::accessStream(81); // as a listener's reference
        if (row.feederLeftBefore) {
            streamData::streamSourceLost(s);
        }
        row.event(s);
        EXPECT_EQ(feeder.pending(), row.woken);
        // The pending flag tells whether the feeder was woken, the count how often: a second
        // hand-over would fail here with the flag still right.
        EXPECT_EQ(sink.calls.size(), row.woken ? 1u : 0u);
        if (!row.feederLeftBefore && !row.eventTakesTheSource) {
            streamData::streamSourceLost(s);
        }
        streamData::streamClientLost(held);
        streamData::killAllStreams();
        EXPECT_EQ(streamData::totalStreams(), 0u);
    }
}

TEST_F(streamWakeUps, aKillWakesTheFeederThatTookTheStreamOverNotTheOneBefore) {
    recordingSink sink;
    wakeUpEntry first(nullptr);
    wakeUpEntry second(nullptr);
    first.setSink(&sink);
    second.setSink(&sink);
    streamData::sourceDescription_t source = testSource(40000);
    source.feeder = &first;
    streamData* s = streamData::createNewStream(82, mpegHeaders(), source);
    streamData* const held = streamData::accessStream(82);
    streamData::streamSourceLost(s);
    source.feeder = &second;
    // Fatal, because with a new stream in place of a takeover the checks below would say nothing
    // about replacing the first feeder.
    ASSERT_EQ(streamData::createNewStream(82, mpegHeaders(), source), s);
    streamData::killStreamByID(82);
    EXPECT_FALSE(first.pending());
    EXPECT_TRUE(second.pending());
    // The source's reference now belongs to the second feeder's announcement; the first one was
    // returned before the takeover.
    streamData::streamSourceLost(s);
    streamData::streamClientLost(held);
}

} // namespace
