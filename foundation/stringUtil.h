// Small text templates used everywhere: number to text, the line end, splitting, trimming,
// ASCII-only character classes and case folding, the comparison of secrets, and typed reads
// from a map of texts.
// They work on elements and never decode UTF-8: elements of 0x80 and above pass unchanged.
// Stateless and re-entrant.
#pragma once

#include "foundation/uniString.h"

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace stringUtil {

// Number to text as a default output string stream writes it; enumerations as their int value.
template <typename T> std::string tos(T const& value) {
    std::ostringstream out;
    if constexpr (std::is_enum<T>::value) {
        out << static_cast<int>(value);
    } else {
        out << value;
    }
    return out.str();
}

inline std::string eol() {
    return "\n";
}

// ASCII-only character classes: every value of 0x80 and above (negative for char) is not
// space, not a letter, and lowers to itself.
bool safe_is_space(unsigned char c);
bool safe_is_space(char c);
bool safe_is_space(unsigned int c);
bool myspace(unsigned char c);
bool myspace(char c);
bool myspace(unsigned int c);
bool safe_is_alpha(unsigned char c);
bool safe_is_alpha(char c);
unsigned char safe_to_lower(unsigned char c);
char safe_to_lower(char c);
// ASCII hexadecimal digits of either case, and a digit's value (0 to 15; 0 for any other byte).
bool isHexDigit(unsigned char c);
unsigned hexDigitValue(unsigned char c);

// The non-empty pieces between separators, in order.
template <typename T, typename Pred> std::vector<T> tokenizer_if(T const& text, Pred isSeparator) {
    std::vector<T> result;
    T piece;
    for (auto const& c : text) {
        if (!isSeparator(c)) {
            piece.push_back(c);
        } else if (!piece.empty()) {
            result.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) {
        result.push_back(piece);
    }
    return result;
}

template <typename T> std::vector<T> tokenizer(T const& text, typename T::value_type separator) {
    using E = typename T::value_type;
    return tokenizer_if(text, std::bind(std::equal_to<E>(), std::placeholders::_1, separator));
}

// A copy without the leading (front) and trailing (back) elements the predicate accepts.
template <typename T>
T stripItem(T const& text, bool (*pred)(typename T::value_type), bool front, bool back) {
    auto first = text.begin();
    auto last = text.end();
    if (front) {
        while (first != last && pred(*first)) {
            ++first;
        }
    }
    if (back) {
        while (last != first && pred(*(last - 1))) {
            --last;
        }
    }
    return T(first, last);
}

template <typename T>
T stripChar(T const& text, bool (*pred)(typename T::value_type), bool front, bool back) {
    return stripItem(text, pred, front, back);
}

template <typename T> T stripWhitespace(T const& text) {
    return stripChar(text, &myspace, true, true);
}

// A copy with ASCII letters lowered; every other element copied.
template <typename T> T toLower(T const& text) {
    T result(text);
    for (auto& c : result) {
        if (safe_is_alpha(c)) {
            c = safe_to_lower(c);
        }
    }
    return result;
}

template <typename T> bool compareStringsWithoutCase(T const& a, T const& b) {
    return toLower(a) == toLower(b);
}

// Byte equality for passwords and credentials: the time taken depends on the lengths only,
// never on where the texts differ, so a peer cannot find a secret byte by byte by timing
// refusals.
bool constantTimeEquals(uniString::utf8 const& a, uniString::utf8 const& b);

// The decimal number at the start of the text as strtol reads it (leading white space, an
// optional sign, digits; no digits give 0) into value. False, value 0, when the number lies
// outside [low, high]: a number from a request that does not fit its type is refused, never
// wrapped into another value.
bool readLeadingNumber(uniString::utf8 const& text, long long low, long long high,
                       long long& value);

} // namespace stringUtil

// One value text converted to T (utf8, std::string, int, bool).
template <typename T> T stringToType(uniString::utf8 const& text);

template <> inline uniString::utf8 stringToType<uniString::utf8>(uniString::utf8 const& text) {
    return text;
}

template <> inline std::string stringToType<std::string>(uniString::utf8 const& text) {
    return text.hideAsString();
}

template <> inline int stringToType<int>(uniString::utf8 const& text) {
    return atoi(text);
}

// False for an empty text or one starting with f, F, n, N or 0; true otherwise.
template <> inline bool stringToType<bool>(uniString::utf8 const& text) {
    if (text.empty()) {
        return false;
    }
    switch (text[0]) {
    case 'f':
    case 'F':
    case 'n':
    case 'N':
    case '0':
        return false;
    default:
        return true;
    }
}

// The converted value of an exactly matching key, or the default when the key is absent.
template <typename T>
T mapGet(std::map<uniString::utf8, uniString::utf8> const& m, uniString::utf8 const& key,
         T defaultValue) {
    auto found = m.find(key);
    if (found == m.end()) {
        return defaultValue;
    }
    return stringToType<T>(found->second);
}
