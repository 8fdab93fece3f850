// The Quillon framing of the raw ring: the messages a reader plans from the write table and the
// in-band queue, the start and return rules for in-band items, the commit after a partial send,
// position wrap past 2^32 and a reader whose write left the table. Each row writes into a small
// ring through the channel and the form, as the stream does, and reads back what a listener of
// one flavour would send.
#include "service/stream/quilFramer.h"

#include "service/stream/quilMessage.h"
#include "service/stream/streamChannel.h"
#include "support/streamTestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using streamtest::bytes;
using streamtest::frame;
using streamtest::frame_t;
using streamtest::splitFrames;

// A ring and its Quillon form, written as the stream writes them.
struct ringUnderTest {
    explicit ringUnderTest(uint32_t size, uint32_t seed = 0) {
        channel.adoptStorage(ringStorage::map(size));
        channel.seedPositionForTesting(seed);
        form.setUp(size);
        // A listener there from the first byte: the ring keeps what it has still to read.
        reader.bind(channel);
        channel.startPosition(reader);
    }
    void raw(bytes const& audio, uint16_t cap, uint16_t type = 0x7000) {
        uint32_t const at = channel.writerPosition();
        form.layInPendingMetadata(at);
        form.recordWrite({at, static_cast<uint32_t>(at + audio.size()), type, cap});
        channel.write(audio.data(), audio.size(), true);
    }
    void quilFrame(bytes const& f) {
        raw(bytes(f.begin() + 6, f.end() - 1), quilFramePayloadLength(f.data()),
            quilFrameType(f.data()));
    }
    void passThrough(bytes const& f) {
        uint32_t const at = channel.writerPosition();
        form.layInPendingMetadata(at);
        form.addInBand(at, streamQuilForm::bothForms, f);
    }
    void metadata(bytes const& m20, bytes const& m21) {
        form.addMetadata(streamQuilForm::form20, channel.writerPosition(), m20);
        form.addMetadata(streamQuilForm::form21, channel.writerPosition(), m21);
    }
    kx1Channel_t channel;
    streamQuilForm form;
    ringReader reader;
};

constexpr uint32_t listenerMaxSendRunForTest = 32768;

// Everything a reader plans and sends, whole, until it is caught up; sendLimit cuts each send
// (0: no cut) as a socket taking only part of it would, the rest sent from the copy.
bytes readAll(ringUnderTest& r, quilFramer& framer, uint32_t sendLimit = 0, int* laps = nullptr) {
    auto plan = std::make_unique<quilFramer::plan_t>();
    bytes out;
    for (int turn = 0; turn < 10000; ++turn) {
        framer.plan(r.channel.ring(), r.form, listenerMaxSendRunForTest, *plan);
        if (plan->lapped) {
            if (laps) {
                ++*laps;
            }
            framer.startAt(r.channel.startPosition(), r.form);
            continue;
        }
        uint32_t const sent =
            sendLimit == 0 ? plan->bytes : std::min<uint32_t>(plan->bytes, sendLimit);
        size_t const at = out.size();
        uint32_t const cutEnd = framer.commit(*plan, sent);
        out.resize(at + cutEnd);
        quilFramer::copyRange(*plan, 0, cutEnd, out.data() + at);
        bool const done = plan->bytes == 0 && (plan->caughtUp || plan->messageCount == 0);
        plan->clear();
        if (done) {
            break;
        }
    }
    return out;
}

std::vector<size_t> payloadSizes(bytes const& run) {
    std::vector<size_t> sizes;
    for (frame_t const& f : splitFrames(run)) {
        sizes.push_back(f.payload.size());
    }
    return sizes;
}
std::vector<int> types(bytes const& run) {
    std::vector<int> t;
    for (frame_t const& f : splitFrames(run)) {
        t.push_back(f.type);
    }
    return t;
}

bytes messages(int type, std::string const& text) {
    return frame(type, bytes(text.begin(), text.end()));
}

struct framingCase {
    const char* name;
    uint32_t ringSize;
    uint32_t seed;
    std::function<void(ringUnderTest&)> write;
    uint8_t form;
    std::vector<int> expectedTypes;
    std::vector<size_t> expectedPayloads;
};

class framing : public ::testing::TestWithParam<framingCase> {};

TEST_P(framing, givesTheMessagesAListenerSends) {
    framingCase const& c = GetParam();
    ringUnderTest r(c.ringSize, c.seed);
    c.write(r);
    for (uint32_t sendLimit : {0u, 1u, 5000u}) {
        SCOPED_TRACE(sendLimit);
        quilFramer framer(c.form);
        framer.returnTo(c.seed, r.form); // from the first byte, with its in-band items
        bytes const run = readAll(r, framer, sendLimit);
        EXPECT_EQ(types(run), c.expectedTypes);
        EXPECT_EQ(payloadSizes(run), c.expectedPayloads);
    }
}

const bytes meta20 = messages(0x3901, "m20");
const bytes meta21 = messages(0x3902, "m21");

INSTANTIATE_TEST_SUITE_P(
    table, framing,
    ::testing::Values(framingCase{"aV1ReadOf32768BytesIsCutFromItsStart",
                                  1 << 17,
                                  0,
                                  [](ringUnderTest& r) { r.raw(bytes(32768, 1), 16377); },
                                  streamQuilForm::form21,
                                  {0x7000, 0x7000, 0x7000},
                                  {16377, 16377, 14}},
                      framingCase{"theStreamsSmallerCapCutsEachWrite",
                                  1 << 16,
                                  0,
                                  [](ringUnderTest& r) {
                                      r.raw(bytes(2500, 1), 1000, 0x8003);
                                      r.raw(bytes(10, 1), 1000, 0x8003);
                                  },
                                  streamQuilForm::form20,
                                  {0x8003, 0x8003, 0x8003, 0x8003},
                                  {1000, 1000, 500, 10}},
                      framingCase{"aCapOfZeroGivesNoMessage",
                                  1 << 16,
                                  0,
                                  [](ringUnderTest& r) {
                                      r.raw(bytes(300, 1), 0);
                                      r.raw(bytes(7, 1), 100);
                                  },
                                  streamQuilForm::form21,
                                  {0x7000},
                                  {7}},
                      framingCase{"aQuillonFrameIsOneMessageOfItsOwnTypeAndLength",
                                  1 << 16,
                                  0,
                                  [](ringUnderTest& r) {
                                      r.quilFrame(frame(0x8003, bytes(3000, 2)));
                                      r.quilFrame(frame(0x7000, bytes(5, 2)));
                                  },
                                  streamQuilForm::form21,
                                  {0x8003, 0x7000},
                                  {3000, 5}},
                      framingCase{"metadataGoesJustBeforeTheNextAudioInItsFlavour",
                                  1 << 16,
                                  0,
                                  [](ringUnderTest& r) {
                                      r.raw(bytes(10, 1), 100);
                                      r.metadata(meta20, meta21);
                                      r.raw(bytes(20, 1), 100);
                                  },
                                  streamQuilForm::form20,
                                  {0x7000, 0x3901, 0x7000},
                                  {10, 3, 20}},
                      framingCase{"twoUpdatesBetweenWritesGiveOnlyTheSecond",
                                  1 << 16,
                                  0,
                                  [](ringUnderTest& r) {
                                      r.raw(bytes(10, 1), 100);
                                      r.metadata(meta20, meta21);
                                      r.metadata(messages(0x3901, "second"),
                                                 messages(0x3902, "second"));
                                      r.raw(bytes(20, 1), 100);
                                  },
                                  streamQuilForm::form21,
                                  {0x7000, 0x3902, 0x7000},
                                  {10, 6, 20}},
                      framingCase{"passThroughKeepsItsOrderAfterTheMetadataWaiting",
                                  1 << 16,
                                  0,
                                  [](ringUnderTest& r) {
                                      r.raw(bytes(10, 1), 100);
                                      r.metadata(meta20, meta21);
                                      r.passThrough(frame(0x5001, {1}));
                                      r.passThrough(frame(0x5002, {1, 2}));
                                      r.raw(bytes(20, 1), 100);
                                      r.passThrough(frame(0x5003, {}));
                                  },
                                  streamQuilForm::form21,
                                  {0x7000, 0x3902, 0x5001, 0x5002, 0x7000, 0x5003},
                                  {10, 3, 1, 2, 20, 0}},
                      framingCase{"positionsWrapPast2To32",
                                  1 << 14,
                                  0xFFFFF000u,
                                  [](ringUnderTest& r) {
                                      for (int i = 0; i < 8; ++i) {
                                          r.raw(bytes(1000, 3), 600);
                                      }
                                  },
                                  streamQuilForm::form21,
                                  {0x7000, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000,
                                   0x7000, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000, 0x7000},
                                  {600, 400, 600, 400, 600, 400, 600, 400, 600, 400, 600, 400, 600,
                                   400, 600, 400}}),
    [](::testing::TestParamInfo<framingCase> const& info) { return info.param.name; });

// Payloads come from the ring byte for byte, across the ring's end too.
TEST(quilFramer, payloadsAreTheRingsBytesAcrossItsEnd) {
    ringUnderTest r(1 << 12, 4096 - 100);
    bytes const audio = streamtest::patternFrom(0, 700);
    r.raw(audio, 300);
    quilFramer framer(streamQuilForm::form21);
    framer.returnTo(4096 - 100, r.form);
    bytes joined;
    for (frame_t const& f : splitFrames(readAll(r, framer))) {
        joined.insert(joined.end(), f.payload.begin(), f.payload.end());
    }
    EXPECT_EQ(joined, audio);
}

// A new reader starts on a write, after the metadata laid in before it (which it gets as the
// metadata in force instead); back at the same position from a file it gets them.
TEST(quilFramer, aStartNeverBeginsOnTheMetadataLaidInBeforeIt) {
    ringUnderTest r(1 << 16);
    r.raw(bytes(10, 1), 100);
    r.metadata(meta20, meta21);
    r.raw(bytes(20, 1), 100);
    quilFramer starting(streamQuilForm::form20);
    starting.startAt(10, r.form);
    EXPECT_EQ(types(readAll(r, starting)), (std::vector<int>{0x7000}));
    quilFramer returning(streamQuilForm::form20);
    returning.returnTo(10, r.form);
    EXPECT_EQ(types(readAll(r, returning)), (std::vector<int>{0x3901, 0x7000}));
}

// A caught-up reader at the write position gets the items laid in there later, before the
// write they precede.
TEST(quilFramer, aCaughtUpReaderGetsItemsThatArriveWhereItWaits) {
    ringUnderTest r(1 << 16);
    r.raw(bytes(10, 1), 100);
    quilFramer framer(streamQuilForm::form21);
    framer.startAt(10, r.form);
    EXPECT_TRUE(readAll(r, framer).empty());
    r.passThrough(frame(0x5001, {7}));
    r.metadata(meta20, meta21);
    r.raw(bytes(5, 1), 100);
    EXPECT_EQ(types(readAll(r, framer)), (std::vector<int>{0x5001, 0x3902, 0x7000}));
}

// A message not yet whole in the ring waits; nothing of it is planned.
TEST(quilFramer, aWriteNotYetPublishedIsNotPlanned) {
    ringUnderTest r(1 << 16);
    r.form.recordWrite({0, 100, 0x7000, 100}); // recorded, its bytes not yet written
    quilFramer framer(streamQuilForm::form21);
    framer.startAt(0, r.form);
    auto plan = std::make_unique<quilFramer::plan_t>();
    framer.plan(r.channel.ring(), r.form, 32768, *plan);
    EXPECT_EQ(plan->bytes, 0u);
    EXPECT_TRUE(plan->caughtUp);
    plan->clear();
}

// Writes smaller than the table's share of the ring: a reader whose next write has left the
// table counts as lapped; from a start position older than every record it moves to the oldest
// one held, on a whole message.
TEST(quilFramer, aReaderWhoseWriteLeftTheTableStartsAgain) {
    ringUnderTest r(1 << 16);
    uint32_t const records = r.form.writes().capacity();
    r.raw(bytes(4, 1), 100);
    quilFramer framer(streamQuilForm::form21);
    framer.startAt(0, r.form);
    EXPECT_EQ(payloadSizes(readAll(r, framer)), (std::vector<size_t>{4}));
    for (uint32_t i = 0; i < records + 10; ++i) {
        r.raw(bytes(4, 1), 100);
    }
    auto plan = std::make_unique<quilFramer::plan_t>();
    framer.plan(r.channel.ring(), r.form, 32768, *plan);
    EXPECT_TRUE(plan->lapped);
    plan->clear();
    int laps = 0;
    framer.startAt(r.channel.startPosition(), r.form);
    bytes const run = readAll(r, framer, 0, &laps);
    EXPECT_EQ(laps, 0);
    EXPECT_EQ(payloadSizes(run), std::vector<size_t>(records - 2, 4))
        << "the records whose start is still held";
    EXPECT_EQ(framer.position(), r.channel.writePosition());
}

// A reader that sent the start of a cut message has it committed: the rest comes from the copy
// the caller keeps, and the next plan begins on the message after it.
TEST(quilFramer, aSendCutInsideAMessageCommitsItAndGivesItsEnd) {
    ringUnderTest r(1 << 16);
    r.raw(bytes(300, 1), 100);
    quilFramer framer(streamQuilForm::form21);
    framer.startAt(0, r.form);
    auto plan = std::make_unique<quilFramer::plan_t>();
    framer.plan(r.channel.ring(), r.form, 32768, *plan);
    ASSERT_EQ(plan->bytes, 3u * 107);
    EXPECT_EQ(framer.commit(*plan, 150), 214u) << "the second message ends at 214";
    EXPECT_EQ(framer.position(), 200u);
    plan->clear();
}

} // namespace
