// The login guard: when an address's attempts wait and how long, the cap on waiting attempts,
// what a success and a new minute forget, and the per-address lines of failed logins.
#include "service/lists/loginGuard.h"

#include "tests/support/logCapture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// Reports failed logins and asks for admission at seconds the cases choose. Failures add up per
// address within a window, and admit turns their number into a delay or, with too many attempts
// waiting, a refusal. A delayed attempt holds a waiting place until doneWaiting gives it back,
// while succeeded clears the failures. Log lines are collected per address and second and come out
// with the next second or a flush.
class loginGuardTest : public ::testing::Test {
protected:
    void fail(const std::string& address, unsigned n, time_t now) {
        for (unsigned i = 0; i < n; ++i) {
            guard.failed(address, now);
        }
    }
    loginGuard guard{"admin login"};
};

TEST_F(loginGuardTest, anAddressThatKeepsFailingWaitsLongerUpToTheBound) {
    const unsigned before = loginGuard::failuresBeforeDelay;
    const struct {
        const char* name;
        unsigned failuresSoFar; // in the minute from second 100
        time_t at;
        long delay;
    } rows[] = {
        {"no failure", 0, 100, 0},
        {"one short of the threshold", before - 1, 100, 0},
        {"at the threshold", before, 100, 1},
        {"two more", before + 2, 100, 3},
        {"many more: the bound", before + 50, 100, loginGuard::maxDelaySeconds},
        {"a minute later all is forgotten", before + 50, 100 + loginGuard::windowSeconds, 0},
    };
    // Each row needs its own guard, since failures add up. The delay is one second at the
    // threshold and one more for each further failure, so threshold + 2 gives 3, until the bound
    // holds it.
    for (const auto& row : rows) {
        loginGuard fresh("admin login");
        for (unsigned i = 0; i < row.failuresSoFar; ++i) {
            fresh.failed("192.0.2.1", 100);
        }
        const loginGuard::verdict_t verdict = fresh.admit("192.0.2.1", row.at);
        EXPECT_EQ(verdict.delaySeconds, row.delay) << row.name;
        EXPECT_FALSE(verdict.refuse) << row.name;
        EXPECT_EQ(fresh.admit("192.0.2.2", row.at).delaySeconds, 0) << row.name << ": others";
    }
}

TEST_F(loginGuardTest, parallelAttemptsBeyondTheCapAreRefusedUnchecked) {
    fail("192.0.2.1", loginGuard::failuresBeforeDelay, 100);
    // These admissions take every waiting place, so the next is refused until doneWaiting frees
    // one.
    for (unsigned i = 0; i < loginGuard::maxWaitingAttempts; ++i) {
        EXPECT_GT(guard.admit("192.0.2.1", 100).delaySeconds, 0) << i;
    }
    EXPECT_TRUE(guard.admit("192.0.2.1", 100).refuse);
    guard.doneWaiting("192.0.2.1");
    EXPECT_FALSE(guard.admit("192.0.2.1", 100).refuse) << "one finished waiting";
    guard.succeeded("192.0.2.1");
    EXPECT_EQ(guard.admit("192.0.2.1", 100).delaySeconds, 0) << "a success forgets the failures";
}

TEST_F(loginGuardTest, failuresAreLoggedOncePerAddressAndSecond) {
    kxtest::logCapture log;
    fail("192.0.2.1", 37, 100);
    fail("192.0.2.2", 1, 100);
    // Second 100 is still running here. The first failure in 101 starts a new count, hence lines
    // of 37 and 2, not one of 39.
    guard.flush(100);
    fail("192.0.2.1", 2, 101); // a new second writes the last one's line at once
    guard.flush(std::numeric_limits<time_t>::max());
    log.stop();
    EXPECT_EQ(log.count('W', "[ADMIN] 37 failed admin logins from 192.0.2.1"), 1u);
    EXPECT_EQ(log.count('W', "[ADMIN] 1 failed admin login from 192.0.2.2"), 1u);
    EXPECT_EQ(log.count('W', "[ADMIN] 2 failed admin logins from 192.0.2.1"), 1u);
    EXPECT_EQ(log.lines().size(), 3u);
}

} // namespace
