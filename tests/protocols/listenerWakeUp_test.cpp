// A listener's waits for its ring: the gather ends on the next whole gather period and never at
// once, writes gather only when they come often, a gather is shortened so that it never fills
// more than a share of a small ring, and the caught-up and paced waits (joining the
// list, the loss and kill checks, never a wait of {0, 0}).
#include "protocols/listenerWakeUp.h"

#include "support/fakeDeliveryClock.h"
#include "support/streamTestHelpers.h"

#include <chrono>
#include <vector>

namespace {

using namespace streamtest;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

long long waitUs(const runnable::timeSliceResult& r) {
    return static_cast<long long>(r.timeout.tv_sec) * 1000000 + r.timeout.tv_usec;
}

TEST(listenerWakeUp, theGatherEndsOnTheNextWholePeriodAndNeverAtOnce) {
    const auto period = listenerWakeUp::gatherPeriod;
    const std::chrono::steady_clock::time_point boundary(period * 123456);
    const struct {
        const char* name;
        nanoseconds after;
        long long expectedUs;
    } rows[] = {
        {"on a boundary", nanoseconds(0), microseconds(period).count()},
        {"30 ms past", milliseconds(30), microseconds(period - milliseconds(30)).count()},
        {"a nanosecond before the next", period - nanoseconds(1), 1},
        {"999 ns before the next", period - nanoseconds(999), 1},
    };
    for (const auto& row : rows) {
        const runnable::timeSliceResult r = listenerWakeUp::gatherWrites(boundary + row.after);
        EXPECT_EQ(waitUs(r), row.expectedUs) << row.name;
        EXPECT_TRUE(timeoutIsSet(r.timeout)) << row.name << ": {0, 0} would wait for ever";
        EXPECT_TRUE(r.readSet.empty() && r.writeSet.empty() && !r.runAgain) << row.name;
    }
}

class listenerWaits : public streamFixture {};

TEST_F(listenerWaits, writesGatherOnlyWhenTheyComeMoreOftenThanTheGatherPeriod) {
    kxtest::fakeDeliveryClock clock;
    const struct {
        const char* name;
        milliseconds spacing;
        bool gather;
    } rows[] = {
        {"a frame every 26 ms", milliseconds(26), true},
        {"4096 bytes every 256 ms", milliseconds(256), false},
    };
    for (const auto& row : rows) {
        streamData* s = createV1(96, mpegHeaders());
        EXPECT_TRUE(listenerWakeUp::writesGather(*s)) << "before two writes nothing is known";
        unsigned char const audio[418] = {};
        for (int i = 0; i < 40; ++i) {
            clock.advance(row.spacing);
            s->writeKx1Data(audio, sizeof audio);
        }
        EXPECT_EQ(listenerWakeUp::writesGather(*s), row.gather) << row.name;
        EXPECT_NEAR(static_cast<double>(s->writeSpacing().count()),
                    static_cast<double>(microseconds(row.spacing).count()), 1000.0)
            << row.name;
        streamData::streamSourceLost(s);
    }
}

// The writes one gather collects fit a quarter of the ring whatever its size and the stream's
// rate: the gather keeps its full period while they do, is cut to whole timer grains when they
// would not, and gives way to a wait for each write when not even one grain fits.
TEST_F(listenerWaits, aGatherNeverCollectsMoreThanAQuarterOfTheRing) {
    kxtest::fakeDeliveryClock clock;
    const struct {
        const char* name;
        uint32_t ringSize;
        size_t writeLength;
        milliseconds spacing;
        milliseconds gather;
    } rows[] = {
        {"1 MiB, 128 kbit/s", 1048576, 418, milliseconds(26), milliseconds(190)},
        {"64 KiB, 128 kbit/s", 65536, 418, milliseconds(26), milliseconds(190)},
        {"64 KiB, 300 kB/s", 65536, 3000, milliseconds(10), milliseconds(50)},
        {"256 KiB, 300 kB/s", 262144, 3000, milliseconds(10), milliseconds(190)},
        {"64 KiB, 1 MB/s", 65536, 10000, milliseconds(10), milliseconds(10)},
        {"16 KiB, 1 MB/s", 16384, 10000, milliseconds(10), milliseconds(0)},
        {"writes 256 ms apart", 65536, 4096, milliseconds(256), milliseconds(0)},
    };
    for (const auto& row : rows) {
        streamData* s = createV1(95, mpegHeaders());
        EXPECT_EQ(listenerWakeUp::gatherFor(*s, row.ringSize), listenerWakeUp::gatherPeriod)
            << row.name << ": before two writes nothing is known";
        const std::vector<unsigned char> audio(row.writeLength);
        for (int i = 0; i < 40; ++i) {
            clock.advance(row.spacing);
            s->writeKx1Data(audio.data(), audio.size());
        }
        const milliseconds gather = listenerWakeUp::gatherFor(*s, row.ringSize);
        EXPECT_EQ(gather.count(), row.gather.count()) << row.name;
        EXPECT_LE(s->writeByteRate() * static_cast<uint64_t>(gather.count()) / 1000,
                  row.ringSize / 4)
            << row.name;
        streamData::streamSourceLost(s);
    }
    // A shortened gather ends on a multiple of its own period, as the full one does.
    const std::chrono::steady_clock::time_point at(milliseconds(50) * 1000 + milliseconds(20));
    EXPECT_EQ(waitUs(listenerWakeUp::gatherWrites(at, milliseconds(50))), 30000);
}

// A listener-like runnable stepped by hand: only its wake-up entry matters here.
class idleListener : public runnable {
public:
    timeSliceResult timeSlice() override { return timeSliceResult(); }
    uniString::utf8 name() const override { return "idleListener"; }
};

TEST_F(listenerWaits, theCaughtUpWaitJoinsTheListOrGoesOnAtOnce) {
    streamData* s = createV1(97, mpegHeaders());
    idleListener listener;
    unsigned char const audio[10] = {};
    s->writeKx1Data(audio, sizeof audio);
    const auto behind = listenerWakeUp::sleepUntilWritten(listener, *s, s->kx1Channel(), 0, true,
                                                          s->kx1Channel().wakeCount(), seconds(30));
    EXPECT_TRUE(behind.runAgain) << "data came meanwhile";

    const uint32_t at = s->getKx1WritePosition();
    const auto waiting = listenerWakeUp::sleepUntilWritten(
        listener, *s, s->kx1Channel(), at, true, s->kx1Channel().wakeCount(), microseconds(0));
    EXPECT_FALSE(waiting.runAgain);
    EXPECT_TRUE(timeoutIsSet(waiting.timeout)) << "a limit already used up still waits a little";
    EXPECT_EQ(waiting.timeout.tv_sec, 0) << "no more than a little";
    const auto part =
        listenerWakeUp::sleepUntilWritten(listener, *s, s->kx1Channel(), at, true,
                                          s->kx1Channel().wakeCount(), microseconds(1250000));
    EXPECT_EQ(part.timeout.tv_sec, 1) << "what is left of the limit, below the second too";
    EXPECT_EQ(part.timeout.tv_usec, 250000);
    s->writeKx1Data(audio, sizeof audio);
    EXPECT_TRUE(listener.wakeUpPending()) << "the next write wakes it";

    listener.wakeUpHandle().takePending();
    const uint32_t now = s->getKx1WritePosition();
    streamData* held = streamData::accessStream(97);
    streamData::streamSourceLost(s); // the source left before the listener joined
    const auto lost =
        listenerWakeUp::sleepUntilWritten(listener, *held, held->kx1Channel(), now, true,
                                          held->kx1Channel().wakeCount(), seconds(30));
    EXPECT_TRUE(lost.runAgain) << "a loss that woke nobody is looked at again at once";
    s->unscheduleKx1WakeUp(listener.wakeUpHandle());
    streamData::streamClientLost(held);
}

TEST_F(listenerWaits, thePacedWaitNeverAsksForNoTimeOut) {
    streamData* s = createV1(98, mpegHeaders());
    idleListener listener;
    const uint32_t at = s->getKx1WritePosition();
    const auto zero = listenerWakeUp::sleepPaced(listener, s->kx1Channel(), at, microseconds(0));
    EXPECT_TRUE(timeoutIsSet(zero.timeout));
    const auto longer =
        listenerWakeUp::sleepPaced(listener, s->kx1Channel(), at, microseconds(2500000));
    EXPECT_EQ(longer.timeout.tv_sec, 2);
    EXPECT_EQ(longer.timeout.tv_usec, 500000);
    unsigned char const audio[10] = {};
    s->writeKx1Data(audio, sizeof audio);
    EXPECT_TRUE(listener.wakeUpPending()) << "the source's return wakes it before that";
    streamData::streamSourceLost(s);
}

} // namespace
