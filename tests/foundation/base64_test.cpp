// Tests of the Base64 encoder: the standard vectors, every padding case, high bytes, and a
// long input checked against a plain three-bytes-at-a-time encoder.
#include "foundation/base64.h"

#include "foundation/uniString.h"

#include <gtest/gtest.h>

using uniString::utf8;

namespace {

utf8 encode(utf8 const& text) {
    return base64::encode<utf8, utf8>(text);
}

TEST(base64, encodesStandardVectors) {
    struct Case {
        std::string input;
        char const* expected;
    };
    Case const cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"admin:changeme", "YWRtaW46Y2hhbmdlbWU="},
        {std::string("\xFF\xFE\xFD", 3), "//79"},
        {std::string("\x00", 1), "AA=="},
        {std::string("\xFB\xFF", 2), "+/8="},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(encode(utf8(c.input)), utf8(c.expected)) << c.input;
    }
}

// Each group of three bytes becomes four characters; the accumulator may wrap on its way.
TEST(base64, longInputMatchesGroupEncoding) {
    char const* const alphabet = base64::alphabet();
    utf8 input;
    for (unsigned i = 0; i < 3000; ++i) {
        input.push_back(static_cast<unsigned char>(i * 7 + i / 256));
    }
    for (std::size_t length : {input.size(), input.size() - 1, input.size() - 2}) {
        utf8 const part(input.begin(), input.begin() + length);
        utf8 expected;
        for (std::size_t i = 0; i < length; i += 3) {
            std::size_t const n = std::min<std::size_t>(3, length - i);
            std::uint32_t group = 0;
            for (std::size_t k = 0; k < 3; ++k) {
                group = (group << 8) | (k < n ? part[i + k] : 0);
            }
            for (std::size_t k = 0; k < 4; ++k) {
                expected.push_back(k <= n ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
            }
        }
        EXPECT_EQ(encode(part), expected) << length;
    }
}

TEST(base64, iteratorFormServesOtherContainers) {
    std::string const text = "Ma";
    EXPECT_EQ(base64::encode<std::string>(text.begin(), text.end()), "TWE=");
}

} // namespace
