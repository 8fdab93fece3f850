// One ring's channel on its own, without a stream: writes across the storage end and the 2^32
// wrap, which writes offer a start position, where a listener back from a file goes on (never
// before the newest source's first write), wake-ups left to the writer, a write during a
// listener's join, alone or in a network thread's batch, metadata in force by position, the pending
// messages laid in once, and the metadata window kept over gigabytes without new metadata.
#include "service/stream/streamChannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes counting(unsigned char first, size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(first + i);
    }
    return b;
}

// Everything the ring holds beyond position, in order (in up to two contiguous spans).
bytes readFrom(const streamChannelBase& channel, uint32_t position) {
    bytes out;
    for (int span = 0; span < 2; ++span) {
        const ringReadSpan r = ringReadable(channel.ring(), position);
        EXPECT_FALSE(r.lapped);
        out.insert(out.end(), r.data, r.data + r.length);
        position += r.length;
    }
    return out;
}

template <typename C> void setUp(C& channel, uint32_t size) {
    channel.adoptStorage(ringStorage::map(size));
}

TEST(streamChannel, writesAcrossTheStorageEndAndTheWrapReadBackAndPublishTheirEnd) {
    streamChannelBase channel;
    setUp(channel, 64);
    const uint32_t seed = 0xFFFFFFFFu - 20; // the storage end and 2^32 come in one write
    channel.seedPositionForTesting(seed);
    const bytes audio = counting(1, 40);
    channel.write(audio.data(), audio.size(), true);
    EXPECT_EQ(channel.writePosition(), seed + 40);
    EXPECT_EQ(channel.ring().pos, seed + 40);
    EXPECT_EQ(channel.writerPosition(), seed + 40);
    EXPECT_EQ(readFrom(channel, seed), audio);
    EXPECT_EQ(channel.startPosition(), seed);
}

TEST(streamChannel, onlyRecordedWritesOfferAStartPosition) {
    streamChannelBase channel;
    setUp(channel, 1024);
    channel.seedPositionForTesting(5000); // without an entry a reader begins at the write position
    const bytes metadata = counting(0, 30);
    const bytes audio = counting(100, 50);
    channel.write(metadata.data(), metadata.size(), false);
    EXPECT_EQ(channel.startPosition(), 5030u) << "no entry yet";
    channel.write(audio.data(), audio.size(), true);
    channel.write(metadata.data(), metadata.size(), false);
    EXPECT_EQ(channel.startPosition(), 5030u) << "the recorded write, not the metadata around it";
}

// A ring of 4096 bytes with writes of 256 bytes: the fresh start position lies about a quarter of
// the ring behind the newest write. The old source wrote 3072 bytes from 10000; whether a source
// attached again (and where), and where the listener left the stream, decide where it goes on.
struct returnCase_t {
    const char* name;
    bool sourceReturns;      // a new source attaches after the old one's writes
    uint32_t newBytes;       // what the new source wrote since
    bool leftKnown;          // from the backup file (its position is known), else after the intro
    uint32_t leftAt;         // where it left the live stream, as an offset from 10000
    uint32_t expectedOffset; // where it goes on, from 10000
};

TEST(streamChannel, aListenerBackFromAFileGoesOnNeverBeforeTheNewestSourcesFirstWrite) {
    const returnCase_t rows[] = {
        {"back from the backup: the returning source's first write", true, 512, true, 3072, 3072},
        {"the returning source has not written yet", true, 0, true, 3072, 3072},
        {"no source came back: where it left the stream", false, 0, true, 3072, 3072},
        {"it left the stream before the old source's end: its own position", false, 0, true, 2048,
         2048},
        {"after the intro, the same source: a fresh start position", false, 0, false, 0, 2048},
        {"after the intro, a source came during it: that source's first write", true, 256, false, 0,
         3072},
        {"after the intro, the new source wrote more than the start burst: a fresh start", true,
         2048, false, 0, 4096},
        {"the ring no longer holds where it left: a fresh start", true, 8192, true, 3072, 10240},
    };
    for (const returnCase_t& row : rows) {
        SCOPED_TRACE(row.name);
        streamChannelBase channel;
        setUp(channel, 4096);
        channel.seedPositionForTesting(10000);
        channel.markSourceStart();
        const bytes audio = counting(0, 256);
        for (int i = 0; i < 12; ++i) {
            channel.write(audio.data(), audio.size(), true);
        }
        if (row.sourceReturns) {
            channel.markSourceStart();
            for (uint32_t n = 0; n < row.newBytes; n += 256) {
                channel.write(audio.data(), audio.size(), true);
            }
        }
        const std::optional<uint32_t> leftAt =
            row.leftKnown ? std::optional<uint32_t>(10000 + row.leftAt) : std::nullopt;
        EXPECT_EQ(channel.returnPosition(leftAt) - 10000, row.expectedOffset);
    }
}

// The newest source's first write is let go of once the ring no longer holds it: four gigabytes
// later its position would read as recent again.
TEST(streamChannel, theSourcesFirstWriteIsForgottenARingLater) {
    streamChannelBase channel;
    setUp(channel, 1024);
    channel.seedPositionForTesting(100);
    channel.markSourceStart();
    const bytes audio = counting(0, 256);
    for (int i = 0; i < 6; ++i) { // more than the ring
        channel.write(audio.data(), audio.size(), true);
    }
    channel.seedPositionForTesting(400); // as if 2^32 bytes had been written since
    EXPECT_EQ(channel.returnPosition(uint32_t{0}), 0u)
        << "the first write at 100 is not taken for the newest source's";
}

TEST(streamChannel, aWriteWakesNobodyUntilTheWriterWakesTheList) {
    streamChannelBase channel;
    setUp(channel, 64);
    wakeUpEntry listener(nullptr);
    EXPECT_TRUE(channel.scheduleWakeUp(listener, 0));
    const bytes audio = counting(0, 8);
    channel.write(audio.data(), audio.size(), true);
    EXPECT_FALSE(listener.pending()) << "the stream wakes after all its rings are written";
    channel.wakeWaiters();
    EXPECT_TRUE(listener.takePending());
    channel.wakeWaiters();
    EXPECT_FALSE(listener.pending()) << "woken once: the list was emptied";
    EXPECT_FALSE(channel.scheduleWakeUp(listener, 0)) << "data beyond the position: no wait";
    channel.wakeWaiters();
    EXPECT_FALSE(listener.pending()) << "it was not left in the list";
}

// A write that lands after the entry joined and before the ring was looked at: the join either
// reports the data or leaves the entry woken.
void writeOneByteAndWake(streamChannelBase& channel) {
    const unsigned char audio[1] = {7};
    channel.write(audio, sizeof audio, true);
    channel.wakeWaiters();
}

TEST(streamChannel, aWriteDuringTheJoinIsNotMissed) {
    streamChannelBase channel;
    setUp(channel, 64);
    wakeUpEntry listener(nullptr);
    streamChannelBase::setRegistrationHookForTesting(writeOneByteAndWake);
    const bool waits = channel.scheduleWakeUp(listener, 0);
    streamChannelBase::setRegistrationHookForTesting(nullptr);
    EXPECT_TRUE(!waits || listener.pending());
    channel.unscheduleWakeUp(listener);
}

// A network thread's batch joins after its listeners looked at the ring, and what happened in
// between (or during the join) must still reach each of them: data beyond what it saw, or a
// wake-up without data (the source's loss, a kill).
void wakeOnly(streamChannelBase& channel) {
    channel.wakeWaiters();
}

TEST(streamChannel, aBatchJoinMissesNothingThatCameAfterTheListenersLooked) {
    const struct {
        const char* name;
        void (*beforeJoin)(streamChannelBase&); // between the looks and the join
        void (*duringJoin)(streamChannelBase&); // between the join and the test
        bool waits;
        bool wokenByTheWriter;
    } rows[] = {
        {"nothing came", nullptr, nullptr, true, false},
        {"a write came before the join", writeOneByteAndWake, nullptr, false, false},
        {"a wake-up without data came before the join", wakeOnly, nullptr, false, false},
        {"a write came during the join", nullptr, writeOneByteAndWake, false, true},
        {"a wake-up without data came during the join", nullptr, wakeOnly, false, true},
    };
    for (const auto& row : rows) {
        streamChannelBase channel;
        setUp(channel, 64);
        const bytes audio = counting(0, 8);
        channel.write(audio.data(), audio.size(), true);
        wakeUpEntry first(nullptr);
        wakeUpEntry second(nullptr);
        // Both looked at the ring now, caught up.
        const uint32_t seen = channel.writePosition();
        const uint32_t wakes = channel.wakeCount();
        wakeUpJoin_t joins[] = {{&channel, &first, seen, wakes, true},
                                {&channel, &second, seen, wakes, true}};
        if (row.beforeJoin) {
            row.beforeJoin(channel);
        }
        streamChannelBase::setRegistrationHookForTesting(row.duringJoin);
        channel.joinAll(joins, 2);
        streamChannelBase::setRegistrationHookForTesting(nullptr);
        wakeUpEntry* const entries[] = {&first, &second};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(joins[i].waits, row.waits) << row.name;
            EXPECT_EQ(entries[i]->takePending(), row.wokenByTheWriter) << row.name;
        }
        // A waiting entry is listed (the next write wakes it); one that goes on is not.
        channel.wakeWaiters();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(entries[i]->takePending(), joins[i].waits) << row.name;
        }
    }
}

TEST(streamChannel, aBatchJoinSendsOnOnlyTheListenersThatAreBehind) {
    streamChannelBase channel;
    setUp(channel, 64);
    const bytes audio = counting(0, 8);
    channel.write(audio.data(), audio.size(), true);
    const uint32_t now = channel.writePosition();
    const uint32_t wakes = channel.wakeCount();
    wakeUpEntry entries[4] = {wakeUpEntry(nullptr), wakeUpEntry(nullptr), wakeUpEntry(nullptr),
                              wakeUpEntry(nullptr)};
    const uint32_t seen[4] = {now, now - 1, now, now - 8};
    wakeUpJoin_t joins[4];
    for (int i = 0; i < 4; ++i) {
        joins[i] = {&channel, &entries[i], seen[i], wakes, true};
    }
    channel.joinAll(joins, 4);
    channel.wakeWaiters();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(joins[i].waits, seen[i] == now) << "entry " << i;
        EXPECT_EQ(entries[i].takePending(), seen[i] == now) << "entry " << i << " listed";
    }
}

TEST(streamChannel, metadataIsInForceFromTheWritePositionItArrivedAt) {
    kx1Channel_t channel;
    setUp(channel, 1024);
    const auto first = std::make_shared<streamDataTypes::kx1MetadataEntry>();
    const auto second = std::make_shared<streamDataTypes::kx1MetadataEntry>();
    const bytes audio = counting(0, 10);
    channel.addMetadata(first);
    channel.write(audio.data(), audio.size(), true);
    channel.addMetadata(second);
    EXPECT_EQ(channel.metadataAt(0), first);
    EXPECT_EQ(channel.metadataAt(9), first);
    EXPECT_EQ(channel.metadataAt(10), second);
    EXPECT_TRUE(channel.metadataIs(9, first));
    EXPECT_FALSE(channel.metadataIs(10, first));
    channel.clearMetadata();
    EXPECT_EQ(channel.metadataAt(10), nullptr);
    EXPECT_TRUE(channel.metadataIs(10, nullptr));
}

// A title that a later one replaces before any audio follows it was never sent to anyone: it is
// replaced, not queued, however many come.
TEST(streamChannel, titlesWithoutAudioBetweenThemKeepOneEntry) {
    kx1Channel_t channel;
    setUp(channel, 1024);
    const bytes audio = counting(0, 10);
    channel.write(audio.data(), audio.size(), true);
    std::shared_ptr<const streamDataTypes::kx1MetadataEntry> last;
    for (int i = 0; i < 100000; ++i) {
        auto entry = std::make_shared<streamDataTypes::kx1MetadataEntry>();
        entry->info.metadata = "StreamTitle='" + std::to_string(i) + "';";
        last = entry;
        ASSERT_EQ(channel.addMetadata(entry), 0u) << i;
    }
    EXPECT_EQ(channel.metadataAt(10), last);
    EXPECT_EQ(channel.metadataAt(9), nullptr);
    EXPECT_EQ(last.use_count(), 2) << "the replaced entries are gone";
}

TEST(streamChannel, anEntryStaysInForceOverGigabytesWithoutNewMetadata) {
    kx1Channel_t channel;
    setUp(channel, 1024);
    auto entry = std::make_shared<streamDataTypes::kx1MetadataEntry>();
    channel.addMetadata(entry);
    // as if three gigabytes had been written since: without the refresh the entry would lie
    // more than 2^31 behind, which reads as ahead of every position
    channel.seedPositionForTesting(0xC0000000u - 10);
    const bytes audio = counting(0, 20);
    channel.write(audio.data(), audio.size(), true);
    channel.refreshMetadataWindow();
    EXPECT_EQ(channel.metadataAt(channel.writePosition() - 5), entry);
}

} // namespace
