// Conversions between option texts and option values. Stateless; any thread.
#include "config/optionValues.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace configOptions {

namespace {

// The sign and magnitude of the number at the start of the text, as strtol reads it; the
// magnitude stops growing past 2^32, which is beyond every limit it is compared with.
struct leadingInteger {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// One forward pass: white space, then at most one sign, then digits up to the first other byte.
// Text without digits leaves the magnitude at 0, so "-" or "abc" converts to 0.
leadingInteger readLeadingInteger(uniString::utf8 const& text) {
    leadingInteger result;
    auto it = text.begin();
    while (it != text.end() && stringUtil::safe_is_space(*it)) {
        ++it;
    }
    if (it != text.end() && (*it == '+' || *it == '-')) {
        result.negative = *it == '-';
        ++it;
    }
    // Checked before each digit is added, so the magnitude ends below 10 * 2^33 and cannot
    // overflow 64 bits. Further digits are still walked over but dropped.
    constexpr std::uint64_t ceiling = std::uint64_t(1) << 33;
    for (; it != text.end() && uniString::is_a_number(*it); ++it) {
        if (result.magnitude < ceiling) {
            result.magnitude = result.magnitude * 10 + (*it - '0');
        }
    }
    return result;
}

} // namespace

void convert(uniString::utf8 const& text, int& value) {
    leadingInteger const n = readLeadingInteger(text);
    if (n.negative) {
        // The magnitude of INT_MIN, one more than INT_MAX. "-2147483648" takes the INT_MIN branch,
        // because 2147483648 does not fit the int cast that the other branch negates.
        std::uint64_t const limit = std::uint64_t(INT_MAX) + 1;
        value = n.magnitude >= limit ? INT_MIN : -static_cast<int>(n.magnitude);
        return;
    }
    value = n.magnitude > std::uint64_t(INT_MAX) ? INT_MAX : static_cast<int>(n.magnitude);
}

void convert(uniString::utf8 const& text, unsigned long& value) {
    leadingInteger const n = readLeadingInteger(text);
    // Tested before the sign is applied, so "-4294967296" gives 4294967295 instead of wrapping to
    // 0.
    if (n.magnitude > 0xFFFFFFFFULL) {
        value = 0xFFFFFFFFUL;
        return;
    }
    std::uint32_t const magnitude = static_cast<std::uint32_t>(n.magnitude);
    // Negation wraps modulo 2^32 even where unsigned long has 64 bits: "-4294967295" gives 1.
    value = n.negative ? static_cast<std::uint32_t>(0u - magnitude) : magnitude;
}

// Goes through the int conversion, so "2" and "-1" are true, while words such as "true" give 0 and
// thus false.
void convert(uniString::utf8 const& text, bool& value) {
    int number = 0;
    convert(text, number);
    value = number != 0;
}

void convert(uniString::utf8 const& text, double& value) {
    std::string const bytes = text.hideAsString();
    value = std::strtod(bytes.c_str(), nullptr);
}

void convert(uniString::utf8 const& text, uniString::utf8& value) {
    value = text;
}

uniString::utf8 revert(bool value) {
    return value ? "1" : "0";
}

uniString::utf8 revert(int value) {
    return stringUtil::tos(value);
}

uniString::utf8 revert(unsigned long value) {
    return stringUtil::tos(value);
}

uniString::utf8 revert(double value) {
    return stringUtil::tos(value);
}

// Without this overload a string literal would pick revert(bool), since pointer to bool is a
// built-in conversion.
uniString::utf8 revert(char const* value) {
    return value;
}

uniString::utf8 revert(uniString::utf8 const& value) {
    return value;
}

void checkStreamIndex(unsigned long index) {
    // The limit itself is accepted, so a list can reach maxStreamIndex + 1 entries.
    if (index > maxStreamIndex) {
        throwEx<std::runtime_error>("Stream index " + std::to_string(index) +
                                    " is above the limit of " + std::to_string(maxStreamIndex));
    }
}

} // namespace configOptions
