// The login password comparison.
#include "protocols/passwordCheck.h"

#include <gtest/gtest.h>

#include <string>

// Checks that a password matches only when length, case and content are equal.
TEST(passwordMatches, onlyTheExactBytes) {
    EXPECT_TRUE(passwordMatches("secret", "secret"));
    EXPECT_FALSE(passwordMatches("Secret", "secret"));
    EXPECT_FALSE(passwordMatches("secre", "secret"));
    EXPECT_FALSE(passwordMatches("secret!", "secret"));
    EXPECT_FALSE(passwordMatches("", "secret"));
    EXPECT_TRUE(passwordMatches("", ""));
    // Length 7 keeps the trailing zero byte, where a C string comparison would stop.
    EXPECT_FALSE(passwordMatches(uniString::utf8(std::string("secret\0", 7)), "secret"));
}
