// ASCII-only character classes of stringUtil, and the constant-time comparison of secrets.
// The classes are written directly for ASCII: the global locale stays the classic one, and
// bytes of 0x80 and above must never count as space or letters.
#include "foundation/stringUtil.h"

#include <cerrno>
#include <cstdlib>

namespace stringUtil {

namespace {
bool asciiSpace(unsigned int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool asciiAlpha(unsigned int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

unsigned int asciiLower(unsigned int c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
} // namespace

bool safe_is_space(unsigned char c) {
    return asciiSpace(c);
}

bool safe_is_space(char c) {
    return asciiSpace(static_cast<unsigned char>(c));
}

bool safe_is_space(unsigned int c) {
    return asciiSpace(c);
}

bool myspace(unsigned char c) {
    return safe_is_space(c);
}

bool myspace(char c) {
    return safe_is_space(c);
}

bool myspace(unsigned int c) {
    return safe_is_space(c);
}

bool safe_is_alpha(unsigned char c) {
    return asciiAlpha(c);
}

bool safe_is_alpha(char c) {
    return asciiAlpha(static_cast<unsigned char>(c));
}

unsigned char safe_to_lower(unsigned char c) {
    return static_cast<unsigned char>(asciiLower(c));
}

char safe_to_lower(char c) {
    return static_cast<char>(asciiLower(static_cast<unsigned char>(c)));
}

bool isHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10u;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10u;
    }
    return 0;
}

bool readLeadingNumber(uniString::utf8 const& text, long long low, long long high,
                       long long& value) {
    errno = 0;
    const long long read = std::strtoll(text.hideAsString().c_str(), nullptr, 10);
    const bool fits = errno != ERANGE && read >= low && read <= high;
    value = fits ? read : 0;
    return fits;
}

bool constantTimeEquals(uniString::utf8 const& a, uniString::utf8 const& b) {
    // Every byte position of the longer text is visited; a missing byte compares as 0 and the
    // length difference is folded into the result, so no early exit depends on the content.
    size_t const longest = a.size() > b.size() ? a.size() : b.size();
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < longest; ++i) {
        unsigned char const x = i < a.size() ? a[i] : 0;
        unsigned char const y = i < b.size() ? b[i] : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

} // namespace stringUtil
