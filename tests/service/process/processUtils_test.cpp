// Exit-request flag, the plain sleep and the processor count.
#include "service/process/processUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace {

// The flag outlives this test, so the test leaves it false for whatever runs later in the process.
TEST(processUtils, exitRequestFlagKeepsWhatWasSet) {
    setExitRequested(true);
    EXPECT_TRUE(isExitRequested());
    setExitRequested(false);
    EXPECT_FALSE(isExitRequested());
}

TEST(processUtils, safeSleepWaitsAboutTheTimeGiven) {
    const auto start = std::chrono::steady_clock::now();
    // The arguments are seconds and microseconds: 0 and 100000 make 100 ms, bracketed below by 95
    // to 1000 ms.
    EXPECT_EQ(safeSleep(0, 100000), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(95));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
}

TEST(processUtils, processorCountIsTheOnlineCountAndNeverZero) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_GE(getNumberOfCPUs(), 1u);
    // sysconf gives -1 when the count is unknown; then just the lower bound of 1 is checked.
    if (online > 0) {
        EXPECT_EQ(getNumberOfCPUs(), static_cast<unsigned>(online));
    }
}

} // namespace
