// Known answers of the XTEA block decipher and of the password text decipherment.
#include "service/stream/xteaDecipher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

uniString::utf8 decipher(std::string const& cipher, std::string const& key) {
    return decipherHexString(reinterpret_cast<unsigned char const*>(cipher.data()), cipher.size(),
                             reinterpret_cast<unsigned char const*>(key.data()), key.size());
}

std::string text(uniString::utf8 const& u) {
    return u.hideAsString();
}

TEST(xteaDecipher, publishedVectorDeciphersToPlainText) {
    uint32_t const key[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
    uint32_t block[2] = {0x497df3d0, 0x72612cb5};
    xteaDecipher(block, key, 32);
    EXPECT_EQ(block[0], 0x41424344u);
    EXPECT_EQ(block[1], 0x45464748u);
}

TEST(xteaDecipher, hexTextUnderBinaryKeyGivesPlainBytes) {
    std::string key;
    for (int i = 0; i < 16; ++i) {
        key.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(text(decipher("497df3d072612cb5", key)), "ABCDEFGH");
    EXPECT_EQ(text(decipher("497DF3D072612CB5", key)), "ABCDEFGH");
}

struct passwordCase {
    char const* cipher;
    char const* key;
    char const* plain;
};

class decipherHexStringCases : public ::testing::TestWithParam<passwordCase> {};

TEST_P(decipherHexStringCases, givesKnownPassword) {
    passwordCase const& c = GetParam();
    EXPECT_EQ(text(decipher(c.cipher, c.key)), c.plain);
}

// Blocks enciphered under the default key text "quodle" (ten zero bytes of padding).
INSTANTIATE_TEST_SUITE_P(
    knownAnswers, decipherHexStringCases,
    ::testing::Values(
        passwordCase{"9fd6f410881bafa5", "quodle", "hackme12"},
        // zero bytes that fill the last block up are dropped
        passwordCase{"bb31d4d43fd13149", "quodle", "secret"},
        // a zero byte inside a word drops the rest of that word, the next word still counts
        passwordCase{"aa5c7cf8fa89e6b9", "quodle", "abcdefg"},
        // two blocks in a row
        passwordCase{"9fd6f410881bafa5bb31d4d43fd13149", "quodle", "hackme12secret"},
        passwordCase{"", "quodle", ""}));

TEST(xteaDecipher, keyLongerThanSixteenBytesUsesItsFirstSixteen) {
    std::string const longKey = "0123456789abcdefEXTRA";
    EXPECT_EQ(decipher("9fd6f410881bafa5", longKey),
              decipher("9fd6f410881bafa5", "0123456789abcdef"));
}

TEST(xteaDecipher, shortKeyIsPaddedWithZeroBytes) {
    EXPECT_EQ(decipher("9fd6f410881bafa5", std::string("quodle\0\0\0\0\0\0\0\0\0\0", 16)),
              decipher("9fd6f410881bafa5", "quodle"));
}

TEST(xteaDecipher, shortCipherTextIsPaddedWithZeroDigits) {
    EXPECT_EQ(decipher("9fd6f410881bafa", "quodle"), decipher("9fd6f410881bafa0", "quodle"));
}

TEST(xteaDecipher, nonHexHalfBlockCountsAsZero) {
    EXPECT_EQ(decipher("zzzzzzzz881bafa5", "quodle"), decipher("00000000881bafa5", "quodle"));
}

} // namespace
