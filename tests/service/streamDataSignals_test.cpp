// Listener wake-ups: registering behind, at and across the wrap of the write position, the
// wait sets, and the one-byte signal.
#include "support/streamTestHelpers.h"

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace streamtest;

// Checks when a listener's signal is raised: a test creates a stream, registers a signal or a
// testReader at a ring position, writes, and reads the signal's state. A position behind the write
// position raises the signal inside the registering call; one at the write position joins a wait
// set and is raised by a later write, by the loss of the source or by a kill. Tests that create
// streams also make them lose their source before they end. The registration hook and the delivery
// clock are static to streamData, so a test that sets one also resets it.
class streamSignals : public streamFixture {};

TEST_F(streamSignals, registeringBehindTheWritePositionSignalsAtOnceAndLeaves) {
    streamData* s = createV1(51, mpegHeaders());
    unsigned char const audio[10] = {};
    s->writeKx1Data(audio, sizeof audio);
    streamData::signal_t signal;
    // The 10 bytes moved the write position from 0 to 10, so a reader at 5 already has data
    // waiting.
    s->scheduleKx1Signal(&signal, 5);
    EXPECT_TRUE(signalledNow(signal));
    signal.clear();
    s->writeKx1Data(audio, sizeof audio);
    EXPECT_FALSE(signalledNow(signal)) << "it left the wait set";
    streamData::streamSourceLost(s);
}

TEST_F(streamSignals, registeringAtTheWritePositionWaitsForTheNextWrite) {
    streamData* s = createV1(52, mpegHeaders());
    testReader kx1(s, ringKind::kx1);
    testReader kx2(s, ringKind::kx2);
    testReader kx21(s, ringKind::kx21);
    for (testReader* r : {&kx1, &kx2, &kx21}) {
        EXPECT_EQ(r->turn(), 0u); // registers
        EXPECT_FALSE(r->signalled());
    }
    unsigned char const audio[10] = {};
    // One write on this stream feeds all three rings, so a reader of each kind has to wake.
    s->writeKx1Data(audio, sizeof audio);
    for (testReader* r : {&kx1, &kx2, &kx21}) {
        EXPECT_TRUE(r->signalled());
    }
    // still registered: a later write sets it again after a clear
    kx1.signal().clear();
    s->writeKx1Data(audio, sizeof audio);
    EXPECT_TRUE(kx1.signalled());
    streamData::streamSourceLost(s);
}

TEST_F(streamSignals, emptyWriteWakesNobody) {
    streamData* s = createV1(53, mpegHeaders());
    testReader kx1(s, ringKind::kx1);
    testReader kx2(s, ringKind::kx2);
    kx1.turn();
    kx2.turn();
    s->writeKx1Data(nullptr, 0);
    EXPECT_FALSE(kx1.signalled());
    EXPECT_FALSE(kx2.signalled());
    // pending metadata is written even without audio, and wakes the Quillon readers
    s->addKx1MetadataAtCurrentPosition("Title");
    // The same empty call now has the title to write. It reaches the kx2 ring but not the kx1
    // ring, whose reader sleeps on.
    s->writeKx1Data(nullptr, 0);
    EXPECT_FALSE(kx1.signalled());
    EXPECT_TRUE(kx2.signalled());
    streamData::streamSourceLost(s);
}

TEST_F(streamSignals, passThroughNeverWakesKx1Listeners) {
    streamData* s = createQuil(54, quilConfig());
    testReader kx1(s, ringKind::kx1);
    testReader kx2(s, ringKind::kx2);
    kx1.turn();
    kx2.turn();
    s->writeQuilPassThruData(frame(0x5000, {1}));
    EXPECT_FALSE(kx1.signalled());
    EXPECT_TRUE(kx2.signalled());
    streamData::streamSourceLost(s);
}

TEST_F(streamSignals, setTwiceNeedsOneClear) {
    streamData::signal_t signal;
    // A signal holds a state, not a count, so the second set adds nothing that a single clear
    // would leave behind.
    signal.set();
    signal.set();
    EXPECT_TRUE(signalledNow(signal));
    signal.clear();
    EXPECT_FALSE(signalledNow(signal));
    signal.clear(); // never blocks
}

TEST_F(streamSignals, sameSignalTwiceIsInTheSetOnceAndUnregisteringTwiceIsHarmless) {
    streamData* s = createV1(55, mpegHeaders());
    streamData::signal_t signal;
    // Position 0 is the write position of a new stream, so neither call raises the signal and both
    // ask to join. After the removals the write below must find no entry for it.
    s->scheduleKx1Signal(&signal, 0);
    s->scheduleKx1Signal(&signal, 0);
    s->unscheduleKx1Signal(&signal);
    s->unscheduleKx1Signal(&signal);
    // The signal was never registered for RTMP; removing it there has to be tolerated as well.
    s->unscheduleRTMPSignal(&signal);
    unsigned char const audio[1] = {};
    s->writeKx1Data(audio, 1);
    EXPECT_FALSE(signalledNow(signal));
    streamData::streamSourceLost(s);
}

TEST_F(streamSignals, positionJustBelowTheWrapJoinsAndTheNextWriteWakes) {
    streamData* s = createV1(56, mpegHeaders());
    // Starts 16 bytes below 2^32: 0xFFFFFFF0 + 32 is 0x100000010, of which 32 bits keep 0x10.
    s->seedRingPositionsForTesting(0xFFFFFFF0u);
    streamData::signal_t signal;
    s->scheduleKx1Signal(&signal, 0xFFFFFFF0u);
    EXPECT_FALSE(signalledNow(signal));
    unsigned char const audio[32] = {};
    s->writeKx1Data(audio, sizeof audio); // the write position wraps to 0x10
    EXPECT_TRUE(signalledNow(signal));
    // A signal that had to wait stays registered after it is raised. This one is a local, so it
    // must leave the set before its address goes stale.
    s->unscheduleKx1Signal(&signal);
    streamData::streamSourceLost(s);
}

TEST_F(streamSignals, dataBeyondTheWrapIsSeenAtOnce) {
    // the write position has wrapped past a reader that lies just below 2^32
    streamData* s = createV1(57, mpegHeaders());
    s->seedRingPositionsForTesting(0xFFFFFFF0u);
    unsigned char const audio[32] = {};
    s->writeKx1Data(audio, sizeof audio);
    streamData::signal_t signal;
    // In 32-bit arithmetic 0x10 - 0xFFFFFFF8 is 0x18, so 24 bytes are waiting although the
    // reader's position is the larger number.
    s->scheduleKx1Signal(&signal, 0xFFFFFFF8u);
    EXPECT_TRUE(signalledNow(signal)) << "a plain comparison would put it to sleep";
    streamData::streamSourceLost(s);
}

} // namespace

namespace {

using namespace streamtest;

// A write that lands while a listener registers, after it joined the wait set and before it
// looked at the ring.
void writeOneByte(streamData* s) {
    unsigned char const audio[1] = {7};
    s->writeKx1Data(audio, sizeof audio);
}

TEST_F(streamSignals, writeDuringRegistrationIsNotMissed) {
    streamData* s = createV1(58, mpegHeaders());
    streamData::signal_t signal;
    // The hook's write moves the position from 0 to 1 in the middle of the registration. Joining
    // first and looking second catches it; looking first would leave a gap in which the write
    // finds no listener and the listener has seen no data.
    streamData::setRegistrationHookForTesting(writeOneByte);
    s->scheduleKx1Signal(&signal, 0);
    streamData::setRegistrationHookForTesting(nullptr);
    EXPECT_TRUE(signalledNow(signal));
    s->unscheduleKx1Signal(&signal);
    streamData::streamSourceLost(s);
}

} // namespace

namespace {

using namespace streamtest;

// Readers of all three rings, each asleep in its wait set.
struct sleepers_t {
    explicit sleepers_t(streamData* s)
        : kx1(s, ringKind::kx1), kx2(s, ringKind::kx2), kx21(s, ringKind::kx21) {
        for (testReader* r : all()) {
            // A reader can only sleep at the write position, and a test may have written before it
            // builds the sleepers, so draining comes before the turn that registers.
            r->drain();
            r->turn(); // registers
            EXPECT_FALSE(r->signalled());
        }
    }
    std::vector<testReader*> all() { return {&kx1, &kx2, &kx21}; }
    bool allSignalled() {
        bool every = true;
        for (testReader* r : all()) {
            every = every && r->signalled();
        }
        return every;
    }
    testReader kx1;
    testReader kx2;
    testReader kx21;
};

TEST_F(streamSignals, losingTheSourceWakesEveryWaitingListener) {
    streamData* s = createV1(59, mpegHeaders());
    unsigned char const audio[10] = {};
    s->writeKx1Data(audio, sizeof audio);
    sleepers_t sleepers(s);
    EXPECT_TRUE(s->sourceAttached());
    streamData::streamSourceLost(s);
    EXPECT_FALSE(s->sourceAttached());
    EXPECT_FALSE(s->isDead()) << "without autodumpusers the stream stays";
    EXPECT_TRUE(sleepers.allSignalled());

    // The same id and the same headers give back the same object, with a source attached again.
    streamData* again = createV1(59, mpegHeaders());
    EXPECT_EQ(again, s) << "taken over";
    EXPECT_TRUE(s->sourceAttached());
    streamData::streamSourceLost(again);
}

TEST_F(streamSignals, killingAStreamWakesEveryWaitingListener) {
    struct kill_t {
        // More than a trace label: the loop looks for "autodump" in it to choose the setting and
        // for "source" to know that the kill already took the source away. A new row's name has to
        // fit what its function does.
        const char* name;
        void (*kill)(streamData*);
    } const kills[] = {
        {"kill by id", [](streamData* s) { streamData::killStreamByID(s->ID()); }},
        {"kill all", [](streamData*) { streamData::killAllStreams(); }},
        {"source lost with autodumpusers", [](streamData* s) { streamData::streamSourceLost(s); }},
        {"source with another format",
         [](streamData* s) {
             streamData::streamSourceLost(s);
             // The id is the same but the bit rate differs, so the old stream cannot be taken
             // over: it dies and a new object takes its place.
             streamData* other = createV1(60, mpegHeaders("64"));
             EXPECT_NE(other, s);
             streamData::streamSourceLost(other);
         }},
    };
    for (kill_t const& k : kills) {
        SCOPED_TRACE(k.name);
        set("autodumpusers", std::string(k.name).find("autodump") != std::string::npos ? "1" : "0");
        streamData* s = createV1(60, mpegHeaders());
        bool const lostInKill = std::string(k.name).find("source") != std::string::npos;
        {
            // The inner block ends the readers before the streams are counted; while they exist, s
            // can still be asked whether it is dead.
            sleepers_t sleepers(s);
            k.kill(s);
            EXPECT_TRUE(s->isDead());
            EXPECT_TRUE(sleepers.allSignalled());
        }
        // After the kills by id and of all streams the source is still attached and has to go
        // before the count can reach 0. In the other rows s is already gone here.
        if (!lostInKill) {
            streamData::streamSourceLost(s);
        }
        EXPECT_EQ(streamData::totalStreams(), 0u);
    }
}

// A settable clock for the delivered rate.
std::chrono::steady_clock::time_point& deliveryTime() {
    // Static because the clock is handed over as a plain function pointer, which cannot capture a
    // test's local.
    static std::chrono::steady_clock::time_point t{};
    return t;
}
std::chrono::steady_clock::time_point readDeliveryTime() {
    return deliveryTime();
}

TEST_F(streamSignals, theBackupRateIsTheBitRateElseTheRateTheSourceDelivered) {
    streamData* announced = createV1(61, mpegHeaders("128"));
    // 128 kbit/s is 128000 / 8 = 16000 bytes per second.
    EXPECT_EQ(announced->backupByteRate(), 16000u);
    streamData::streamSourceLost(announced);

    streamData::setDeliveryClockForTesting(&readDeliveryTime);
    streamData* s = createV1(62, {{"content-type", "audio/mpeg"}});
    EXPECT_EQ(s->backupByteRate(), streamData::fallbackBackupByteRate) << "nothing measured yet";
    std::vector<unsigned char> const chunk(6000, 0);
    auto writeAfter = [&](int milliseconds) {
        deliveryTime() += std::chrono::milliseconds(milliseconds);
        s->writeKx1Data(chunk.data(), chunk.size());
    };
    // This first chunk only starts the window and is not counted: the rate below comes from the
    // four later chunks, 4 * 6000 = 24000 bytes.
    writeAfter(0); // opens the first window
    for (int i = 0; i < 3; ++i) {
        writeAfter(500);
    }
    EXPECT_EQ(s->deliveredByteRateForTesting(), 0u) << "the window is not whole yet";
    writeAfter(500); // 24000 bytes in 2 s
    EXPECT_EQ(s->backupByteRate(), 12000u);
    // A new window began when the last one closed. At 1.5 s it is still short of 2 s, so the next
    // write closes it at 2.5 s: 12000 / 2.5 = 4800.
    writeAfter(1500);
    writeAfter(1000); // a slower stretch: 12000 bytes in 2.5 s
    EXPECT_EQ(s->backupByteRate(), 4800u);
    streamData::setDeliveryClockForTesting(nullptr);
    streamData::streamSourceLost(s);
}

} // namespace
