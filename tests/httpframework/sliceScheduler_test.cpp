// sliceScheduler and sliceSet: a socket re-made under the number of the one it replaces is
// watched again, whether the machine names it renewed in the step that waits on it or in an
// earlier step of the same row. Test thread only.
#include "httpframework/sliceScheduler.h"
#include "httpframework/sliceSet.h"
#include "support/loopbackSockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Replaces the listening socket with a new one that has the same descriptor number; the old
// one is closed first, as a listener re-making its socket does.
void remakeUnderSameNumber(kxtest::loopbackListener& l) {
    int const number = l.fd;
    close(l.fd);
    kxtest::loopbackListener fresh;
    ASSERT_GE(fresh.fd, 0);
    if (fresh.fd != number) {
        ASSERT_EQ(dup2(fresh.fd, number), number);
        close(fresh.fd);
    }
    fresh.fd = -1;
    l.fd = number;
    l.port = fresh.port;
}

// Waits (in short turns, up to a generous bound) until the scheduler marks something due.
bool becomesDue(sliceScheduler& s) {
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!s.anyDue() && std::chrono::steady_clock::now() < deadline)
        s.wait(50);
    return s.anyDue();
}

TEST(sliceScheduler, watchesARenewedSocketThatHasTheOldNumber) {
    sliceScheduler s;
    sliceScheduler::record r;
    kxtest::loopbackListener l;
    trigger waits;
    waits.readSockets.push_back(l.fd);
    s.schedule(r, waits);

    remakeUnderSameNumber(l);
    trigger renewed = waits;
    renewed.renewedSockets.push_back(l.fd);
    s.schedule(r, renewed);

    int const peer = kxtest::connectToLoopback(l.port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(becomesDue(s)) << "the new socket is not in the wait set";
    std::vector<sliceScheduler::record*> due;
    s.takeDue(due);
    EXPECT_EQ(due, std::vector<sliceScheduler::record*>{&r});
    close(peer);
}

// A machine whose first step re-makes its socket and asks to run again, and whose later steps
// wait on it.
class remakingMachine : public refCountBaseMT {
public:
    explicit remakingMachine(kxtest::loopbackListener& l) : socket(l) {}
    trigger timeSlice() {
        trigger t;
        if (!remade) {
            remade = true;
            remakeUnderSameNumber(socket);
            t.renewedSockets.push_back(socket.fd);
            t.runAgain = true;
            return t;
        }
        ++waits;
        t.readSockets.push_back(socket.fd);
        return t;
    }
    kxtest::loopbackListener& socket;
    bool remade = false;
    int waits = 0;
};

TEST(sliceSet, keepsARenewalFromAnEarlierStepOfTheRow) {
    kxtest::loopbackListener l;
    refPtr<remakingMachine> machine(new remakingMachine(l));
    sliceSet<remakingMachine> set(8);
    set.add(machine);
    machine->remade = true; // the first step only waits on the old socket
    set.stepDue();
    machine->remade = false;
    set.markAllDue();
    set.stepDue(); // re-makes the socket, then waits on the new one in the same row
    ASSERT_EQ(machine->waits, 2);

    int const peer = kxtest::connectToLoopback(l.port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(becomesDue(set.scheduler)) << "the new socket is not in the wait set";
    set.stepDue();
    EXPECT_EQ(machine->waits, 3);
    close(peer);
}

} // namespace
