// The text types' construction, concatenation, comparison and XML escaping. The
// conversions between the forms are in unicodeConversions.cpp. Re-entrant; any thread.
#include "foundation/uniString.h"

#include "foundation/xmlEscape.h"

#include <cstdlib>

namespace uniString {

// char_traits::length must not be given a null pointer, so this check is what lets the utf8
// constructors and operator+= take null as empty text.
std::size_t strlen(char const* s) {
    return s ? std::char_traits<char>::length(s) : 0;
}

std::size_t strlen(unsigned char const* s) {
    return strlen(reinterpret_cast<char const*>(s));
}

namespace {
template <typename C> std::size_t boundedLength(C const* s, std::size_t maxCount) {
    if (!s) {
        return 0;
    }
    std::size_t n = 0;
    // The bound is tested before the element is read, so s[maxCount] is never touched and the
    // array needs no terminating zero: "abcd" with a maximum of 3 gives 3.
    while (n < maxCount && s[n] != 0) {
        ++n;
    }
    return n;
}
} // namespace

std::size_t strlen(unsigned char const* s, std::size_t maxCount) {
    return boundedLength(s, maxCount);
}

std::size_t strlen(unsigned short const* s, std::size_t maxCount) {
    return boundedLength(s, maxCount);
}

bool is_a_number(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool is_a_number(unsigned int c) {
    return c >= '0' && c <= '9';
}

// An empty range may come with a null pointer (an empty vector's data()); the standard
// string must not be handed one.
utf8::utf8(unsigned char const* p, unsigned long n) {
    if (n != 0) {
        assign(p, n);
    }
}

utf8::utf8(char const* s) : utf8(reinterpret_cast<unsigned char const*>(s), strlen(s)) {}

utf8::utf8(unsigned char const* s) : utf8(s, strlen(s)) {}

utf8 utf8::operator+(utf8 const& s) const {
    utf8 result(*this);
    result.append(s);
    return result;
}

utf8 utf8::operator+(char const* s) const {
    utf8 result(*this);
    result += s;
    return result;
}

utf8 utf8::operator+(std::string const& s) const {
    utf8 result(*this);
    result += s;
    return result;
}

utf8 utf8::operator+(unsigned char c) const {
    utf8 result(*this);
    result.push_back(c);
    return result;
}

utf8 utf8::operator+(char c) const {
    // The cast picks the unsigned char overload; without it this operator would call itself
    // without end.
    return *this + static_cast<unsigned char>(c);
}

utf8& utf8::operator+=(utf8 const& s) {
    append(s);
    return *this;
}

utf8& utf8::operator+=(base const& s) {
    append(s);
    return *this;
}

utf8& utf8::operator+=(unsigned char c) {
    push_back(c);
    return *this;
}

utf8& utf8::operator+=(char c) {
    push_back(static_cast<unsigned char>(c));
    return *this;
}

utf8& utf8::operator+=(unsigned char const* s) {
    // A length of 0 covers both null and empty text, so append never sees a null pointer.
    if (std::size_t const n = strlen(s)) {
        append(s, n);
    }
    return *this;
}

utf8& utf8::operator+=(char const* s) {
    return *this += reinterpret_cast<unsigned char const*>(s);
}

utf8& utf8::operator+=(std::string const& s) {
    // Goes by size, not by a terminator, so zero bytes inside s are appended too, unlike in the
    // char const* overload.
    append(s.begin(), s.end());
    return *this;
}

bool utf8::operator==(char const* s) const {
    // Null equals only the empty text. A text that contains a zero byte equals no C string, as s
    // ends at its first zero.
    return s ? equals(s, s + strlen(s)) : empty();
}

std::string utf8::hideAsString() const {
    return std::string(reinterpret_cast<char const*>(data()), size());
}

utf8 utf8::escapeXML() const {
    // Entities go in last and in a single pass, so the & of an inserted entity is not escaped
    // again: a<b becomes a&lt;b. Looking up single bytes is enough, since the table's keys are
    // ASCII and every byte of a multi-byte UTF-8 character is 0x80 or above.
    return escape(xmlSafeCharacters(*this), xmlEscapes<utf8>::table());
}

utf8 operator+(char const* left, utf8 const& right) {
    utf8 result(left);
    result.append(right);
    return result;
}

utf8 operator+(std::string const& left, utf8 const& right) {
    utf8 result(left);
    result.append(right);
    return result;
}

namespace {
template <typename C> std::basic_string<C> zeroTerminated(C const* s) {
    std::basic_string<C> result;
    if (s) {
        for (; *s != 0; ++s) {
            result.push_back(*s);
        }
    }
    return result;
}

// Widens an ASCII entity text to the element width of T.
template <typename T> T widen(char const* s) {
    T result;
    for (; *s; ++s) {
        result.push_back(static_cast<typename T::value_type>(*s));
    }
    return result;
}
} // namespace

utf16::utf16(unsigned short const* s) : base(zeroTerminated(s)) {}

utf32::utf32(unsigned int const* s) : base(zeroTerminated(s)) {}

template <typename T> xmlEscapes<T>::xmlEscapes() {
    // The map is a base class that depends on T, so emplace is found only through this->.
    this->emplace('<', widen<T>("&lt;"));
    this->emplace('>', widen<T>("&gt;"));
    this->emplace('&', widen<T>("&amp;"));
    this->emplace('\'', widen<T>("&apos;"));
    this->emplace('"', widen<T>("&quot;"));
}

// Built on first use, so escaping works even from another file's static initialiser.
template <typename T> xmlEscapes<T> const& xmlEscapes<T>::table() {
    // The language makes concurrent first calls wait until one of them has built the table; later
    // calls only read it, so no lock is needed.
    static xmlEscapes const instance;
    return instance;
}

// The constructor and table() are defined only in this source file, so each text type that other
// files escape needs its instantiation here.
template class xmlEscapes<utf8>;
template class xmlEscapes<utf16>;
template class xmlEscapes<utf32>;

} // namespace uniString

int atoi(uniString::utf8 const& s) {
    // The std::string copy supplies the terminating zero. Parsing stops at the first character
    // that is not part of the number: "12ab" gives 12, and text without a leading number gives 0.
    return std::atoi(s.hideAsString().c_str());
}

int atoi(unsigned char const* s) {
    return std::atoi(reinterpret_cast<char const*>(s));
}
