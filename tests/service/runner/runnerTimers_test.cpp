// A network thread's time-outs: deadlines end on whole grains, never earlier than asked; many on
// one grain end together, in the order they were set; replacing and clearing (at the head, in the
// middle, at the tail of a grain's list); long waits beyond the wheel; a gap longer than the wheel;
// and random use against a plain model across many turns of the wheel.
#include "service/runner/runnerTimers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
typedef runnerTimers::clock clock_t_;

class sleeper : public runnable {
public:
    timeSliceResult timeSlice() override { return timeSliceResult(); }
    uniString::utf8 name() const override { return "sleeper"; }
};

struct runnerTimersTest : ::testing::Test {
    const clock_t_::time_point origin{seconds(1000)};
    runnerTimers timers{origin};
    std::vector<std::unique_ptr<sleeper>> owned;

    runnable* make() {
        owned.push_back(std::make_unique<sleeper>());
        return owned.back().get();
    }
    std::set<runnable*> expireAt(clock_t_::duration since) {
        std::set<runnable*> ended;
        timers.expire(origin + since, [&](runnable* r) { ended.insert(r); });
        return ended;
    }
};

TEST_F(runnerTimersTest, aDeadlineEndsOnItsGrainOrTheNextNeverEarlier) {
    const struct {
        const char* name;
        clock_t_::duration asked;
        clock_t_::duration endsAt;
    } rows[] = {
        {"on a grain", milliseconds(50), milliseconds(50)},
        {"a nanosecond past a grain", milliseconds(50) + nanoseconds(1), milliseconds(60)},
        {"a nanosecond before a grain", milliseconds(60) - nanoseconds(1), milliseconds(60)},
    };
    clock_t_::duration at{};
    for (const auto& row : rows) {
        runnable* r = make();
        timers.set(r, origin + at + row.asked);
        EXPECT_EQ(timers.earliest(), origin + at + row.endsAt) << row.name;
        EXPECT_TRUE(expireAt(at + row.endsAt - nanoseconds(1)).empty()) << row.name;
        EXPECT_EQ(expireAt(at + row.endsAt), std::set<runnable*>{r}) << row.name;
        EXPECT_TRUE(timers.empty()) << row.name;
        at += row.endsAt;
    }
}

TEST_F(runnerTimersTest, everyTimeOutOnOneGrainEndsInOneExpire) {
    std::set<runnable*> all;
    for (int i = 0; i < 500; ++i) {
        runnable* r = make();
        timers.set(r, origin + milliseconds(190));
        all.insert(r);
    }
    runnable* later = make();
    timers.set(later, origin + milliseconds(200));
    EXPECT_TRUE(expireAt(milliseconds(180)).empty());
    EXPECT_EQ(expireAt(milliseconds(190)), all);
    EXPECT_EQ(timers.earliest(), origin + milliseconds(200));
    EXPECT_EQ(expireAt(milliseconds(250)), std::set<runnable*>{later});
}

// Listeners that gather are stepped in the order they set their time-outs, at every moment: each
// comes about one period after its own last step, not a whole pass earlier or later.
TEST_F(runnerTimersTest, aGrainEndsItsTimeOutsInTheOrderTheyWereSet) {
    std::vector<runnable*> order;
    for (int i = 0; i < 5; ++i) {
        order.push_back(make());
    }
    for (int moment = 1; moment <= 3; ++moment) {
        for (runnable* r : order) {
            timers.set(r, origin + milliseconds(190 * moment));
        }
        timers.clear(order[2]);
        timers.set(order[2], origin + milliseconds(190 * moment)); // now the last one set
        std::vector<runnable*> expected = order;
        expected.erase(expected.begin() + 2);
        expected.push_back(order[2]);
        std::vector<runnable*> ended;
        timers.expire(origin + milliseconds(190 * moment),
                      [&](runnable* r) { ended.push_back(r); });
        EXPECT_EQ(ended, expected) << "moment " << moment;
        order = ended;
    }
}

TEST_F(runnerTimersTest, clearingTakesOnlyThatTimeOutWhereverItIsInItsList) {
    const struct {
        const char* name;
        size_t cleared; // of three on one grain; the first one set heads the list
    } rows[] = {{"the head", 0}, {"the middle", 1}, {"the tail", 2}};
    clock_t_::duration at{};
    for (const auto& row : rows) {
        std::vector<runnable*> three = {make(), make(), make()};
        for (runnable* r : three) {
            timers.set(r, origin + at + milliseconds(30));
        }
        timers.clear(three[row.cleared]);
        timers.clear(three[row.cleared]); // a second clear changes nothing
        std::set<runnable*> expected(three.begin(), three.end());
        expected.erase(three[row.cleared]);
        at += milliseconds(30);
        EXPECT_EQ(expireAt(at), expected) << row.name;
        EXPECT_TRUE(timers.empty()) << row.name;
    }
}

TEST_F(runnerTimersTest, aNewDeadlineReplacesTheFormerOne) {
    runnable* r = make();
    timers.set(r, origin + milliseconds(500));
    timers.set(r, origin + milliseconds(20));
    EXPECT_EQ(expireAt(milliseconds(20)), std::set<runnable*>{r});
    EXPECT_TRUE(expireAt(milliseconds(600)).empty()) << "the former deadline is gone";

    timers.set(r, origin + milliseconds(700));
    timers.set(r, origin + runnerTimers::wheelSpan * 2); // from the wheel into the heap
    EXPECT_TRUE(expireAt(milliseconds(800)).empty());
    EXPECT_EQ(expireAt(runnerTimers::wheelSpan * 2), std::set<runnable*>{r});
}

TEST_F(runnerTimersTest, aDeadlineOnAGrainAlreadyEndedEndsOnTheNext) {
    EXPECT_TRUE(expireAt(milliseconds(100)).empty());
    runnable* r = make();
    timers.set(r, origin + milliseconds(40));
    EXPECT_EQ(timers.earliest(), origin + milliseconds(110));
    EXPECT_EQ(expireAt(milliseconds(110)), std::set<runnable*>{r});
}

TEST_F(runnerTimersTest, longWaitsAndAGapLongerThanTheWheelEndInOrder) {
    runnable* near = make();
    runnable* beyond = make();
    runnable* farther = make();
    timers.set(farther, origin + runnerTimers::wheelSpan * 3);
    timers.set(beyond, origin + runnerTimers::wheelSpan + seconds(1));
    timers.set(near, origin + seconds(30));
    EXPECT_EQ(timers.earliest(), origin + seconds(30));
    EXPECT_EQ(expireAt(seconds(30)), std::set<runnable*>{near});
    EXPECT_EQ(timers.earliest(), origin + runnerTimers::wheelSpan + seconds(1));
    // The thread slept through more than a whole turn of the wheel.
    runnable* inWheel = make();
    timers.set(inWheel, origin + seconds(35));
    EXPECT_EQ(expireAt(runnerTimers::wheelSpan * 3),
              (std::set<runnable*>{beyond, farther, inWheel}));
    EXPECT_TRUE(timers.empty());
}

// The wheel's farthest grain shares its slot's word with the grains just ended.
TEST_F(runnerTimersTest, theFarthestGrainOfTheWheelIsFound) {
    EXPECT_TRUE(expireAt(milliseconds(50)).empty());
    runnable* r = make();
    timers.set(r, origin + milliseconds(50) + runnerTimers::wheelSpan);
    EXPECT_EQ(timers.earliest(), origin + milliseconds(50) + runnerTimers::wheelSpan);
    EXPECT_TRUE(expireAt(milliseconds(40) + runnerTimers::wheelSpan).empty());
    EXPECT_EQ(expireAt(milliseconds(50) + runnerTimers::wheelSpan), std::set<runnable*>{r});
}

// Random sets, clears and expiries, deadlines up to twice the wheel's span ahead, across many
// turns of the wheel: the same time-outs end as in a plain map of deadlines, and the earliest
// deadline is the map's.
TEST_F(runnerTimersTest, randomUseAgreesWithAPlainModel) {
    std::mt19937_64 random(34);
    std::vector<runnable*> pool;
    for (int i = 0; i < 64; ++i) {
        pool.push_back(make());
    }
    std::map<runnable*, clock_t_::time_point> model;
    clock_t_::duration now{};
    const auto grain = runnerTimers::grain;
    for (int turn = 0; turn < 200000; ++turn) {
        runnable* r = pool[random() % pool.size()];
        const unsigned what = random() % 10;
        if (what < 6) {
            const clock_t_::duration ahead =
                random() % 4 == 0 ? nanoseconds(random() % (2 * runnerTimers::wheelSpan.count()))
                                  : nanoseconds(random() % milliseconds(400).count());
            timers.set(r, origin + now + ahead);
            // Up to the next grain, never earlier than asked, and after the grains ended.
            const auto asked = now + ahead;
            auto grains = (asked + grain - nanoseconds(1)) / grain;
            grains = std::max<int64_t>(grains, now / grain + 1);
            model[r] = origin + grains * grain;
        } else if (what < 7) {
            timers.clear(r);
            model.erase(r);
        } else {
            now += random() % 3 == 0 ? nanoseconds(random() % seconds(20).count())
                                     : nanoseconds(random() % milliseconds(50).count());
            std::set<runnable*> expected;
            for (auto it = model.begin(); it != model.end();) {
                if (it->second <= origin + now) {
                    expected.insert(it->first);
                    it = model.erase(it);
                } else {
                    ++it;
                }
            }
            ASSERT_EQ(expireAt(now), expected) << "turn " << turn;
        }
        ASSERT_EQ(timers.empty(), model.empty()) << "turn " << turn;
        if (!model.empty()) {
            const auto first =
                std::min_element(model.begin(), model.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            ASSERT_EQ(timers.earliest(), first->second) << "turn " << turn;
        }
    }
}

} // namespace
