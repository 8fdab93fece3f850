// Constant-time password comparison. Any thread.
#include "protocols/passwordCheck.h"

#include <algorithm>

bool passwordMatches(const uniString::utf8& given, const uniString::utf8& expected) {
    // Every byte position of the longer text is visited; a missing byte compares as 0 and the
    // length difference is folded into the result, so no early exit depends on the content.
    const size_t n = std::max(given.size(), expected.size());
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? given[i] : 0;
        const unsigned char b = i < expected.size() ? expected[i] : 0;
        difference |= static_cast<unsigned>(a ^ b);
    }
    return difference == 0;
}
