// The end-to-end tests' own harness: port claims that hold a drawn port against every other
// draw until it is released, and the test main's rule that a fatal failure inside a helper ends
// the test. Test thread only (the claim check runs in a child process).
#include "tests/support/serverProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether another process can lock the port's claim file now (a fork does it: locks of one
// open file are shared with the process that holds them, a child's own open is not).
bool claimableElsewhere(int port) {
    const pid_t child = fork();
    if (child == 0) {
        const std::string path = "/tmp/kx_rado2_test_ports/" + std::to_string(port);
        const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(portClaims, drawsInOneProcessNeverMeetWhileHeld) {
    std::set<int> taken;
    std::vector<int> firsts;
    for (int i = 0; i < 100; ++i) {
        const int first = kxtest::freePortBase();
        firsts.push_back(first);
        EXPECT_TRUE(taken.insert(first).second) << first;
        EXPECT_TRUE(taken.insert(first + 1).second) << first + 1;
    }
    for (int first : firsts) {
        kxtest::releasePorts(first, 2);
    }
}

TEST(portClaims, aDrawnPortIsHeldAgainstOtherProcessesUntilReleased) {
    const int first = kxtest::freePorts(3);
    for (int port = first; port < first + 3; ++port) {
        EXPECT_FALSE(claimableElsewhere(port)) << port;
    }
    kxtest::releasePorts(first, 3);
    for (int port = first; port < first + 3; ++port) {
        EXPECT_TRUE(claimableElsewhere(port)) << port;
    }
}

void helperThatFails(bool& returned) {
    ASSERT_TRUE(false) << "the helper's check";
    returned = true;
}

// In a child whose output goes nowhere, so that the expected failure is not printed here.
TEST(testMain, aFatalFailureInsideAHelperEndsTheTest) {
    const pid_t child = fork();
    if (child == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        dup2(devNull, 2);
        bool returned = false;
        try {
            helperThatFails(returned);
        } catch (const ::testing::AssertionException&) {
            _exit(returned ? 2 : 0);
        }
        _exit(1); // the helper came back to its caller
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
