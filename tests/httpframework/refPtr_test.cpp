// The framework's shared-object frame: counted pointers, the state machine's transitions and
// what happens to a failure that escapes a state.
#include "httpframework/refCountedTimeSlicer.h"
#include "httpframework/refPtr.h"
#include "httpframework/trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic because the last reference can be dropped on a worker thread. The tests share it, so each
// one sets it back to 0 first.
std::atomic<int> deletions{0};

class counted : public refCountBaseMT {
public:
    ~counted() override { ++deletions; }
    refPtr<counted> next; // a reference held inside the object
};

TEST(refPtr, sameObjectAssignmentKeepsTheCountAndEmptyAssignmentReleases) {
    deletions = 0;
    refPtr<counted> a(new counted);
    refPtr<counted> b = a;
    // Both already point at the same object, so two references remain. Emptying a then leaves one,
    // and only emptying b brings the deletion.
    a = b;
    EXPECT_EQ(deletions, 0);
    a = refPtr<counted>();
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(deletions, 0);
    b = refPtr<counted>();
    EXPECT_EQ(deletions, 1);
    refPtr<counted> none(nullptr);
    EXPECT_EQ(none.get(), nullptr);
}

TEST(refPtr, assigningFromAReferenceInsideTheReleasedObjectKeepsTheNewOne) {
    deletions = 0;
    refPtr<counted> head(new counted);
    head->next = refPtr<counted>(new counted);
    // A raw pointer adds no reference; it only records the address to compare after the
    // assignment.
    counted* second = head->next.get();
    // The only reference to the second object lives inside the first, which this releases.
    head = head->next;
    // Exactly one: the first object is gone and the second lives on through head. Releasing the
    // old object before taking the new reference would destroy both and give 2.
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(head.get(), second);
}

TEST(refPtr, deletedExactlyOnceWhenCopiesGoOnManyThreads) {
    deletions = 0;
    for (int round = 0; round < 20; ++round) {
        refPtr<counted> shared(new counted);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // Each thread owns its captured copy, so only the count is shared between threads. The
            // lambda is mutable because the loop assigns to that copy.
            threads.emplace_back([copy = shared]() mutable {
                for (int j = 0; j < 500; ++j) {
                    refPtr<counted> again = copy;
                    copy = again;
                }
            });
        }
        // Drops this thread's reference while the others may still be copying, so the last release
        // can fall on any thread.
        shared = refPtr<counted>();
        for (auto& t : threads)
            t.join();
    }
    // One object per round: a lost count update would show as a missing or an extra deletion.
    EXPECT_EQ(deletions, 20);
}

// A machine that records the messages its states receive.
class recorder {
public:
    class message_t {
    public:
        explicit message_t(int c) : code(c) {}
        static message_t exitStateMessage() { return message_t(0); }
        static message_t enterStateMessage() { return message_t(1); }
        static message_t timeSliceMessage() { return message_t(2); }
        int code;
    };

    trigger startState(message_t const& m) {
        log += "start" + std::to_string(m.code) + " ";
        // Only a time slice moves on. The exit message (0) also comes through here and must not
        // ask for another transition.
        if (m.code == 2)
            go(&recorder::workState);
        trigger t;
        t.runAgain = true;
        return t;
    }
    trigger workState(message_t const& m) {
        log += "work" + std::to_string(m.code) + " ";
        trigger t;
        t.finished = m.code == 1; // must never reach the runner
        if (m.code == 2 && stayOnSelf)
            go(&recorder::workState);
        // Tested on the time slice only, so the enter and exit messages of this state never start
        // the jump.
        if (m.code == 2 && jumpToFailing)
            go(&recorder::failingEnterState);
        return t;
    }
    trigger failingEnterState(message_t const& m) {
        log += "failing" + std::to_string(m.code) + " ";
        if (m.code == 1)
            throw std::runtime_error("no descriptors left");
        return trigger();
    }
    trigger errorState(message_t const& m) {
        log += "error" + std::to_string(m.code) + " ";
        return trigger();
    }
    void stateFailed(std::string const& text) { failure = text; }

    std::string log;
    std::string failure;
    bool stayOnSelf = false;
    bool jumpToFailing = false;

protected:
    // Protected, so that a bare recorder cannot be created: go() casts this down to the fsm, which
    // is valid only when the object really is one.
    recorder() = default;

private:
    void go(trigger (recorder::*next)(message_t const&)) {
        static_cast<fsm<recorder, trigger>*>(this)->trans(next);
    }
};

typedef refCountedTimeSlicer<recorder, trigger> recorderMachine;

TEST(fsm, startStateGetsNoEnterAndTheFirstWorkingStateExactlyOne) {
    refPtr<recorderMachine> m(new recorderMachine);
    trigger const first = m->timeSlice();
    EXPECT_TRUE(first.runAgain);
    // The time slice (2) reaches the start state, its transition sends exit (0) there and then
    // enter (1) to the work state. The start state never logs a 1.
    EXPECT_EQ(m->log, "start2 start0 work1 ");
    trigger const second = m->timeSlice();
    EXPECT_FALSE(second.finished) << "the enter message's trigger reached the caller";
    EXPECT_EQ(m->log, "start2 start0 work1 work2 ");
}

TEST(fsm, transitionToTheCurrentStateSendsNothing) {
    refPtr<recorderMachine> m(new recorderMachine);
    m->timeSlice();
    m->stayOnSelf = true;
    m->log.clear();
    m->timeSlice();
    EXPECT_EQ(m->log, "work2 ");
}

TEST(fsm, anEnterActionThatThrowsMovesToTheErrorState) {
    refPtr<recorderMachine> m(new recorderMachine);
    m->timeSlice();
    m->jumpToFailing = true;
    m->log.clear();
    m->timeSlice();
    // The throw comes while failingEnterState handles its enter message (1), after workState was
    // left. That state still gets its exit (0) before errorState is entered, and the exception's
    // text arrives through stateFailed.
    EXPECT_EQ(m->log, "work2 work0 failing1 failing0 error1 ");
    EXPECT_EQ(m->failure, "no descriptors left");
    EXPECT_TRUE(m->currentState() == &recorder::errorState);
}

} // namespace
