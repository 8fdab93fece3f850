// Network threads driven with fake runnables: scheduling by load, run-again, done and throwing
// runnables, hand-over wake-ups, stop while blocked, time-outs and wake-ups of idle runnables,
// and the wait-list joins a pass collects.
#include "service/runner/threadedRunner.h"

#include "service/runner/runnerTestKit.h"

#include "config/config.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace runnerTest;

TEST(threadedRunner, numbersCountUpAndAreNotReused) {
    auto a = std::make_unique<threadedRunner>();
    auto b = std::make_unique<threadedRunner>();
    EXPECT_EQ(b->threadNumber(), a->threadNumber() + 1);
    b.reset();
    threadedRunner c;
    // With a holding number n, the destroyed b held n + 1, so c must get n + 2: destroying a
    // runner does not give its number back.
    EXPECT_EQ(c.threadNumber(), a->threadNumber() + 2);
}

TEST(threadedRunner, schedulesOnTheFirstLeastLoadedRunnerInPointerOrder) {
    std::vector<std::unique_ptr<threadedRunner>> owned;
    for (int i = 0; i < 3; ++i) {
        owned.emplace_back(new threadedRunner());
    }
    std::vector<threadedRunner*> byPointer;
    for (auto& r : owned) {
        byPointer.push_back(r.get());
    }
    // Heap addresses need not follow the order of creation, so the expected order comes from
    // sorting the pointers themselves.
    std::sort(byPointer.begin(), byPointer.end());
    // Loads 1, 2, 1 in pointer order: the first runner with load 1 gets the new one.
    const int loads[] = {1, 2, 1};
    for (int i = 0; i < 3; ++i) {
        for (int n = 0; n < loads[i]; ++n) {
            // None of these runners is started, so the runnables stay pending and the loads cannot
            // change while the test compares them.
            ASSERT_TRUE(byPointer[i]->addRunnable(idle(std::make_shared<probe_t>())));
        }
    }
    ASSERT_TRUE(threadedRunner::scheduleRunnable(idle(std::make_shared<probe_t>())));
    EXPECT_EQ(byPointer[0]->load(), 2u);
    EXPECT_EQ(byPointer[1]->load(), 2u);
    EXPECT_EQ(byPointer[2]->load(), 1u);
    // The loads are now 2, 2, 1, so the third runner alone has the lowest load and must take this
    // one.
    ASSERT_TRUE(threadedRunner::scheduleRunnable(idle(std::make_shared<probe_t>())));
    EXPECT_EQ(byPointer[2]->load(), 2u);
}

TEST(threadedRunner, scheduleFailsWithoutRunnersOrWhenAllAreStopping) {
    auto probe = std::make_shared<probe_t>();
    // A refused runnable stays with the caller. The unique_ptr therefore keeps ownership through
    // the three refusals and lets go only for the call that is expected to succeed.
    std::unique_ptr<runnable> orphan(idle(probe));
    EXPECT_FALSE(threadedRunner::scheduleRunnable(orphan.get()));
    threadedRunner a;
    threadedRunner b;
    a.stop(true);
    b.stop(true);
    EXPECT_FALSE(threadedRunner::scheduleRunnable(orphan.get()));
    EXPECT_FALSE(a.addRunnable(orphan.get()));
    // Taking back the stop on b alone leaves exactly one runner that accepts work, so the load
    // check below knows where the runnable went.
    b.stop(false);
    EXPECT_TRUE(threadedRunner::scheduleRunnable(orphan.release()));
    EXPECT_EQ(b.load(), 1u);
}

TEST(threadedRunner, pendingRunnablesCannotBeRemovedAndLoadNeverGoesNegative) {
    threadedRunner r;
    runnable* pending = idle(std::make_shared<probe_t>());
    // The loop is not running, so nothing moves the runnable out of the pending state before the
    // removal is tried.
    ASSERT_TRUE(r.addRunnable(pending));
    EXPECT_FALSE(r.removeRunnable(pending));
    EXPECT_FALSE(r.addRunnable(nullptr));
    EXPECT_FALSE(r.removeRunnable(nullptr));
    EXPECT_EQ(r.load(), 1u);
}

TEST(threadedRunner, runAgainStepsAtOnceAndDoneRunnablesAreDeleted) {
    startedRunner t;
    auto probe = std::make_shared<probe_t>();
    // Calls 1 to 4 ask to run again and call 5 reports done. No time-out or wake-up is involved,
    // so a runner that ignored runAgain would leave the count at 1.
    ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(probe, [](int call) {
        runnable::timeSliceResult r;
        r.runAgain = call < 5;
        r.done = call == 5;
        return r;
    })));
    ASSERT_TRUE(eventually([&] { return probe->deleted.load(); }));
    EXPECT_EQ(probe->calls, 5);
    // The load is polled on its own, because the deleted flag does not say when the runner's count
    // drops.
    EXPECT_TRUE(eventually([&] { return t.runner->load() == 0; }));
}

TEST(threadedRunner, throwingRunnableGivesExactlyOneErrorLineAndIsDeleted) {
    kxtest::logCapture log;
    const std::string text = "[SRC 10.0.0.1:4000] Timeout waiting for data";
    auto thrower = std::make_shared<probe_t>();
    auto neighbour = std::make_shared<probe_t>();
    {
        // The inner scope destroys the runner before the log capture stops, so a second error line
        // written while the runner ends would be counted too.
        startedRunner t;
        ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(neighbour, [](int) {
            return waitFor({0, 10000});
        })));
        ASSERT_TRUE(t.runner->addRunnable(
            new fakeRunnable(thrower, [text](int) -> runnable::timeSliceResult {
                throw std::runtime_error(text);
            })));
        ASSERT_TRUE(eventually([&] { return thrower->deleted.load(); }));
        // The other runnable goes on.
        const int before = neighbour->calls;
        // One step of the neighbour may already be under way when the count is read, so more than
        // two further steps are asked for to show that the loop survived the exception.
        EXPECT_TRUE(eventually([&] { return neighbour->calls > before + 2; }));
    }
    log.stop();
    EXPECT_EQ(thrower->calls, 1);
    EXPECT_EQ(log.count('E', text), 1u);
    EXPECT_EQ(log.count(0, text), 1u);
}

TEST(threadedRunner, handOverWakesABlockedRunner) {
    startedRunner t;
    auto first = std::make_shared<probe_t>();
    ASSERT_TRUE(t.runner->addRunnable(idle(first)));
    ASSERT_TRUE(eventually([&] { return first->calls == 1; }));
    std::this_thread::sleep_for(20ms); // the runner now waits without limit
    auto second = std::make_shared<probe_t>();
    const auto handedOver = std::chrono::steady_clock::now();
    // This is the only runner in the test, so scheduling by load has to pick the blocked one.
    ASSERT_TRUE(threadedRunner::scheduleRunnable(idle(second)));
    ASSERT_TRUE(eventually([&] { return second->calls == 1; }));
    // Without a wake-up the second runnable would never be stepped, as the first one set no
    // time-out that could end the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - handedOver, 1s);
}

TEST(threadedRunner, stopWhileBlockedEndsTheLoopAndDeletesEveryRunnable) {
    auto activeProbe = std::make_shared<probe_t>();
    auto pendingProbe = std::make_shared<probe_t>();
    // Built without startedRunner, because the test times stop and join itself and still needs the
    // runner object afterwards.
    auto r = std::make_unique<threadedRunner>();
    r->start();
    ASSERT_TRUE(r->addRunnable(idle(activeProbe)));
    ASSERT_TRUE(eventually([&] { return activeProbe->calls == 1; }));
    // Gives the loop time to get from the first step into its unlimited wait, so that the stop
    // meets a blocked thread.
    std::this_thread::sleep_for(20ms);
    const auto stopped = std::chrono::steady_clock::now();
    r->stop(true);
    r->join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    // After join() the loop thread is over, so the flag is read once, without polling.
    EXPECT_TRUE(activeProbe->deleted);
    std::unique_ptr<runnable> refused(idle(pendingProbe));
    EXPECT_FALSE(r->addRunnable(refused.get()));
}

// With the longest time-out, the short one would fire only after 30 seconds.
TEST(threadedRunner, passWaitsForTheShortestTimeoutAskedFor) {
    startedRunner t;
    auto quick = std::make_shared<probe_t>();
    auto slow = std::make_shared<probe_t>();
    ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(slow, [](int) {
        return waitFor({30, 0});
    })));
    ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(quick, [](int) {
        return waitFor({0, 20000});
    })));
    // Five steps need only four of the quick runnable's time-outs after its first step, which fit
    // well into 2 s. A pass that waited for the slow one would still be at the first step.
    EXPECT_TRUE(eventually([&] { return quick->calls >= 5; }, 2s));
}

// Only what is due is stepped: another runnable's arrival does not step an idle one; a wake-up
// from another thread does.
TEST(threadedRunner, passWithoutTimeoutWaitsUntilWoken) {
    startedRunner t;
    auto probe = std::make_shared<probe_t>();
    // The runner owns the object once it is added. The raw pointer stays usable for the later
    // wake-up because an idle runnable does not finish by itself.
    runnable* r = idle(probe);
    ASSERT_TRUE(t.runner->addRunnable(r));
    ASSERT_TRUE(eventually([&] { return probe->calls == 1; }));
    auto other = std::make_shared<probe_t>();
    ASSERT_TRUE(t.runner->addRunnable(idle(other)));
    ASSERT_TRUE(eventually([&] { return other->calls == 1; }));
    // Leaves time for a wrong extra step to show up, since the check that follows would otherwise
    // pass merely by being early.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(probe->calls, 1);
    r->wakeUp();
    EXPECT_TRUE(eventually([&] { return probe->calls == 2; }));
}

// A runner whose loop ended on an unexpected error must not be handed work it never steps.
TEST(threadedRunner, runnerEndedByUnexpectedErrorRefusesFurtherWork) {
    kxtest::logCapture log;
    startedRunner broken;
    auto bad = std::make_shared<probe_t>();
    // The thrown int is not a std::exception. Unlike the runtime_error in the earlier test, which
    // costs only the runnable that threw it, this ends the whole loop.
    ASSERT_TRUE(broken.runner->addRunnable(
        new fakeRunnable(bad, [](int) -> runnable::timeSliceResult { throw 42; })));
    ASSERT_TRUE(log.waitForLine('E', "[THREADRUNNER] Unknown exception"));
    ASSERT_TRUE(eventually([&] { return bad->deleted.load(); }));
    std::unique_ptr<runnable> refused(idle(std::make_shared<probe_t>()));
    EXPECT_FALSE(broken.runner->addRunnable(refused.get()));

    // The broken runner still exists with load 0, the same as the new one, so a choice by load
    // alone could pick it. Only a step of the probe shows that the work went to the healthy
    // runner.
    startedRunner healthy;
    auto probe = std::make_shared<probe_t>();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(idle(probe)));
    EXPECT_TRUE(eventually([&] { return probe->calls == 1; }));
    EXPECT_EQ(broken.runner->load(), 0u);
}

// A finished runnable is deleted after the runner's lock is released, so its destructor may
// hand new work to any runner, its own included.
class handsOverWhenDeleted : public runnable {
public:
    explicit handsOverWhenDeleted(std::shared_ptr<probe_t> n) : next(std::move(n)) {}
    // In the test below, the only runner is also the one deleting this object, so the call enters
    // that runner again from its own thread.
    ~handsOverWhenDeleted() override { threadedRunner::scheduleRunnable(idle(next)); }
    timeSliceResult timeSlice() override { return finished(); }
    uniString::utf8 name() const override { return "handsOverWhenDeleted"; }

private:
    std::shared_ptr<probe_t> next;
};

TEST(threadedRunner, destructorOfAFinishedRunnableMayHandOverWork) {
    startedRunner t;
    auto next = std::make_shared<probe_t>();
    ASSERT_TRUE(t.runner->addRunnable(new handsOverWhenDeleted(next)));
    // This one step needs the whole chain: the first runnable finishes, the runner deletes it, its
    // destructor schedules the idle one, and the same loop picks that up.
    EXPECT_TRUE(eventually([&] { return next->calls == 1; }));
}

TEST(threadedRunner, aHandedOverRunnableIsSteppedOnTheRunnerThreadAsItsOwner) {
    startedRunner t;
    auto probe = std::make_shared<probe_t>();
    const std::thread::id testThread = std::this_thread::get_id();
    // Both flags start with the value that fails the test, so a step that never stored them could
    // not pass.
    std::atomic<bool> ownedWhereStepped{false};
    std::atomic<bool> steppedOnTestThread{true};
    // Declared ahead of the object so that the lambda can refer to the runnable it belongs to. The
    // pointer is set before the hand-over, so the runner thread does not see it null.
    fakeRunnable* r = nullptr;
    r = new fakeRunnable(probe, [&](int) {
        ownedWhereStepped = r->onOwnerThread();
        steppedOnTestThread = std::this_thread::get_id() == testThread;
        return finished();
    });
    // Until the hand-over, the creating thread counts as the owner; adding the runnable passes
    // that role to the runner's thread.
    EXPECT_TRUE(r->onOwnerThread());
    ASSERT_TRUE(t.runner->addRunnable(r));
    // Deletion comes after the step, so both flags are stored by now and the lambda no longer uses
    // the captured locals.
    ASSERT_TRUE(eventually([&] { return probe->deleted.load(); }));
    EXPECT_TRUE(ownedWhereStepped);
    EXPECT_FALSE(steppedOnTestThread);
}

// A wait list that records each batch it is given; an entry whose seen position is behind
// (not 0) is taken for one with data waiting.
class recordingList : public wakeUpJoinable {
public:
    void joinAll(wakeUpJoin_t* joins, size_t count) override {
        std::lock_guard<std::mutex> guard(lock);
        batches.push_back(count);
        for (size_t i = 0; i < count; ++i) {
            // Seen 0 gives true and the runnable waits; seen 7 gives false, which makes the runner
            // step it again instead of letting it wait.
            joins[i].waits = joins[i].seen == 0;
        }
    }
    // Returns a copy and leaves the recorded batches in place. The lock is needed because
    // joinAll() runs on the runner's thread while the test reads here.
    std::vector<size_t> takeBatches() {
        std::lock_guard<std::mutex> guard(lock);
        return batches;
    }

private:
    std::mutex lock;
    std::vector<size_t> batches;
};

// Joins list at its first step (seen as given), then waits without limit.
class joiningRunnable : public runnable {
public:
    joiningRunnable(std::shared_ptr<probe_t> p, wakeUpJoinable& l, uint32_t s)
        : probe(std::move(p)), list(l), seen(s) {}
    ~joiningRunnable() override { probe->deleted = true; }
    timeSliceResult timeSlice() override {
        // Only the first step joins, so a second step adds no batch and its count shows that the
        // runnable was woken or that its join found data.
        if (++probe->calls == 1) {
            joinedAtPassEnd = threadedRunner::joinAtPassEnd(list, wakeUpHandle(), seen, 0);
        }
        // A default result asks for neither another step nor a time-out, so the outcome of the
        // join decides whether the runnable waits.
        return timeSliceResult();
    }
    uniString::utf8 name() const override { return "joiningRunnable"; }
    std::atomic<bool> joinedAtPassEnd{false};

private:
    std::shared_ptr<probe_t> probe;
    wakeUpJoinable& list;
    uint32_t seen;
};

TEST(threadedRunner, joinsOfOnePassReachEachListInOneBatchAndDataStepsAgainAtOnce) {
    // The lists are declared before the runner and so destroyed after it, because the runnables
    // hold references to them until the runner deletes them.
    recordingList a;
    recordingList b;
    wakeUpEntry stray(nullptr);
    EXPECT_FALSE(threadedRunner::joinAtPassEnd(a, stray, 0, 0)) << "no network thread here";
    EXPECT_TRUE(a.takeBatches().empty());

    startedRunner t;
    std::vector<std::shared_ptr<probe_t>> probes;
    std::set<runnable*> added;
    // The rows mix the two lists, three for a and two for b, so batches of 3 and 2 prove grouping
    // by list. Row 3 alone has a seen position other than 0.
    const struct {
        recordingList* list;
        uint32_t seen;
    } rows[] = {{&a, 0}, {&b, 0}, {&a, 0}, {&b, 7}, {&a, 0}};
    std::vector<joiningRunnable*> runnables;
    for (const auto& row : rows) {
        probes.push_back(std::make_shared<probe_t>());
        runnables.push_back(new joiningRunnable(probes.back(), *row.list, row.seen));
        // The set orders by address, so the joins may come in another order than the rows; the
        // checks compare batch sizes only.
        added.insert(runnables.back());
    }
    // One call hands over the whole set. Added one by one, the runnables could be spread over
    // several passes and the joins would arrive in smaller batches.
    ASSERT_TRUE(t.runner->addRunnables(added)); // all stepped in one pass
    ASSERT_TRUE(eventually([&] { return probes[3]->calls == 2; }))
        << "its join found data: stepped again without any wake-up";
    EXPECT_EQ(a.takeBatches(), std::vector<size_t>{3});
    EXPECT_EQ(b.takeBatches(), std::vector<size_t>{2});
    for (size_t i = 0; i < runnables.size(); ++i) {
        EXPECT_TRUE(runnables[i]->joinedAtPassEnd) << i;
        if (i != 3) {
            EXPECT_EQ(probes[i]->calls, 1) << i << " waits for a wake-up";
        }
    }
    runnables[0]->wakeUp();
    EXPECT_TRUE(eventually([&] { return probes[0]->calls == 2; }));
}

TEST(threadedRunner, debugLinesNameTheRunnableAndThread) {
    kxtest::logCapture log;
    // The option is global to the process, so it is switched back right after the one call whose
    // lines are counted.
    globalConfig.setOption("threadrunnerdebug", "1");
    threadedRunner r;
    ASSERT_TRUE(threadedRunner::scheduleRunnable(idle(std::make_shared<probe_t>())));
    globalConfig.setOption("threadrunnerdebug", "0");
    log.stop();
    const std::string number = std::to_string(r.threadNumber());
    // The amount is the load before the new runnable is added, hence 0.
    EXPECT_EQ(log.count('D', "[THREADRUNNER] thread " + number + " amt=0"), 1u);
    EXPECT_EQ(log.count('D', "[THREADRUNNER] Adding fakeRunnable to thread " + number), 1u);
}

} // namespace
