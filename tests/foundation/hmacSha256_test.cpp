// SHA-256 and HMAC-SHA-256 against the published test vectors (FIPS 180-4 examples, RFC 4231).
#include "foundation/hmacSha256.h"

#include <gtest/gtest.h>

namespace {

using namespace hmacSha256;

TEST(hmacSha256, digestsMatchThePublishedVectors) {
    // The lengths reach different padding paths. The 56-byte message leaves no room in its 64-byte
    // block for the marker byte and the 8-byte length, so a second block is needed. A million
    // bytes fill exactly 15625 blocks, and the padding gets one of its own.
    const struct {
        std::string message;
        const char* digest;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& row : rows) {
        // The cut keeps the million-byte message out of the failure text.
        EXPECT_EQ(hex(sha256(row.message)), row.digest) << row.message.substr(0, 20);
    }
}

TEST(hmacSha256, hmacsMatchRfc4231) {
    // Keys shorter than the 64-byte block are filled up with zeros; the 131-byte key is longer and
    // is first hashed to 32 bytes.
    const struct {
        std::string key;
        std::string message;
        const char* mac;
    } rows[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(hex(hmac(row.key, row.message)), row.mac) << row.message;
    }
}

} // namespace
