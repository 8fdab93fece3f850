// The helper-thread host look-up of the network clients: its descriptor wakes a select() once
// the answer is there, and the answer is taken once.
#include "foundation/hostLookup.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

TEST(hostLookup, wakesItsDescriptorWithTheAddress) {
    hostLookup lookup;
    EXPECT_FALSE(lookup.started());
    EXPECT_EQ(lookup.descriptor(), -1);
    lookup.start("127.0.0.1", 80);
    ASSERT_TRUE(lookup.started());
    pollfd p{lookup.descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(lookup.finished());
    EXPECT_EQ(lookup.takeResult(), "127.0.0.1");
    EXPECT_FALSE(lookup.started());
    EXPECT_EQ(lookup.takeResult(), "");
}

TEST(hostLookup, abandonsALookUpThatIsStartedAgainOrDestroyed) {
    hostLookup lookup;
    lookup.start("127.0.0.1", 80);
    lookup.start("127.0.0.1", 81);
    pollfd p{lookup.descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(lookup.takeResult(), "127.0.0.1");
    hostLookup gone;
    gone.start("127.0.0.1", 80);
}

} // namespace
