// The text types of the system: uniString::utf8 (bytes), utf16 (16-bit units) and utf32
// (code points), the XML entity tables with their escape function, and the conversions
// between the three forms. Text is never converted implicitly: a utf8 holds whatever bytes
// it is given. Any thread may use these; they keep no state besides the read-only tables.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace uniString {

class utf8;
class utf16;
class utf32;

// Thrown by the UTF-8 and UTF-16 decoders and by utf8::validateUTF8.
class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(std::string const& message) : std::runtime_error(message) {}
};

namespace detail {
// Selects the range constructors only for iterator-like arguments, so that two integers
// reach the count-and-byte constructor instead.
template <typename I> using ifIterator = std::enable_if_t<!std::is_integral<I>::value, int>;
} // namespace detail

// Number of elements before the first zero; 0 for a null pointer.
std::size_t strlen(char const* s);
std::size_t strlen(unsigned char const* s);
// The same count, stopping at maxCount; 0 for a null pointer or a maximum of 0.
std::size_t strlen(unsigned char const* s, std::size_t maxCount);
std::size_t strlen(unsigned short const* s, std::size_t maxCount);

// True only for the values of '0' to '9'.
bool is_a_number(unsigned char c);
bool is_a_number(unsigned int c);

// UTF-8 text held as plain bytes; ordered byte by byte on unsigned values.
class utf8 : public std::basic_string<unsigned char> {
public:
    using base = std::basic_string<unsigned char>;
    using value_type = unsigned char;

    utf8() = default;
    utf8(char const* s);
    utf8(unsigned char const* s);
    utf8(unsigned char const* p, unsigned long n);
    utf8(unsigned long n, unsigned char b) : base(n, b) {}
    utf8(std::string const& s) : base(s.begin(), s.end()) {}
    utf8(base const& s) : base(s) {}
    utf8(base&& s) : base(std::move(s)) {}
    template <typename I, detail::ifIterator<I> = 0> utf8(I first, I last) : base(first, last) {}
    utf8(utf8 const&) = default;
    utf8(utf8&&) = default;
    utf8& operator=(utf8 const&) = default;
    utf8& operator=(utf8&&) = default;
    ~utf8() = default;

    utf8 operator+(utf8 const& s) const;
    utf8 operator+(char const* s) const;
    utf8 operator+(std::string const& s) const;
    utf8 operator+(unsigned char c) const;
    utf8 operator+(char c) const;

    utf8& operator+=(utf8 const& s);
    utf8& operator+=(base const& s);
    utf8& operator+=(unsigned char c);
    utf8& operator+=(char c);
    utf8& operator+=(unsigned char const* s);
    utf8& operator+=(char const* s);
    utf8& operator+=(std::string const& s);

    // True when the text holds exactly the bytes of the range.
    template <typename I> bool equals(I first, I last) const {
        const_iterator it = begin();
        for (; first != last; ++first, ++it) {
            if (it == end() || *it != static_cast<unsigned char>(*first)) {
                return false;
            }
        }
        return it == end();
    }
    bool operator==(char const* s) const;
    bool operator!=(char const* s) const { return !(*this == s); }

    // The same bytes as a std::string, unconverted: the way to system calls and exceptions.
    std::string hideAsString() const;

    // The text with what XML forbids replaced by U+FFFD (xmlSafeCharacters) and < > & ' "
    // replaced by their XML entities.
    utf8 escapeXML() const;

    // Single-byte text: decoded code points cut to a byte (keepHighBytes) or only ASCII ones;
    // undecodable input falls back to its raw bytes. Never throws for bad input.
    std::string toANSI(bool keepHighBytes) const;

    // Throws badUnicodeData when the bytes are not acceptable to the UTF-8 decoder.
    void validateUTF8(bool allowIncomplete) const;
};

utf8 operator+(char const* left, utf8 const& right);
utf8 operator+(std::string const& left, utf8 const& right);

// UTF-16 code units in whatever byte order their producer chose.
class utf16 : public std::basic_string<unsigned short> {
public:
    using base = std::basic_string<unsigned short>;
    using value_type = unsigned short;

    utf16() = default;
    utf16(unsigned short const* s);
    utf16(base const& s) : base(s) {}
    utf16(utf16 const&) = default;
    utf16(utf16&&) = default;
    utf16& operator=(utf16 const&) = default;
    utf16& operator=(utf16&&) = default;
    ~utf16() = default;
};

// One 32-bit value per element, normally a code point (not limited to U+10FFFF).
class utf32 : public std::basic_string<unsigned int> {
public:
    using base = std::basic_string<unsigned int>;
    using value_type = unsigned int;

    utf32() = default;
    utf32(unsigned int const* s);
    utf32(base const& s) : base(s) {}
    template <typename I, detail::ifIterator<I> = 0> utf32(I first, I last) : base(first, last) {}
    utf32(utf32 const&) = default;
    utf32(utf32&&) = default;
    utf32& operator=(utf32 const&) = default;
    utf32& operator=(utf32&&) = default;
    ~utf32() = default;

    // Decoding constructors (UTF-8); they throw badUnicodeData on damaged input.
    utf32(unsigned char const* p, std::size_t n, bool allowIncomplete);
    utf32(char const* s, bool allowIncomplete);
    utf32(utf8 const& s, bool allowIncomplete);
    utf32(std::string const& s, bool allowIncomplete);

    // Decoding constructors (UTF-16); asStored false swaps the bytes of each unit.
    utf32(unsigned short const* p, std::size_t n, bool asStored, bool allowIncomplete);
    utf32(unsigned short const* s, bool asStored, bool allowIncomplete);
    utf32(utf16 const& s, bool asStored, bool allowIncomplete);

    // Assigning decoders: on a throw the content stays as it was.
    void fromUtf8(unsigned char const* p, std::size_t n, bool allowIncomplete);
    void fromUtf8(char const* s, bool allowIncomplete);
    void fromUtf8(utf8 const& s, bool allowIncomplete);
    void fromUtf8(std::string const& s, bool allowIncomplete);

    void fromUtf16(unsigned short const* p, std::size_t n, bool asStored, bool allowIncomplete);
    void fromUtf16(unsigned short const* s, bool asStored, bool allowIncomplete);
    void fromUtf16(utf16 const& s, bool asStored, bool allowIncomplete);

    // ISO-8859-1: one code point per byte.
    void fromLatin1(unsigned char const* p, std::size_t n);
    void fromLatin1(unsigned char const* s);
    void fromLatin1(std::string const& s);
    void appendLatin1(unsigned char const* s);

    // Encoders never fail; every 32-bit value has an encoding.
    utf8 toUtf8(bool leadingBOM) const;
    void toUtf8(utf8& out, bool leadingBOM) const;
    void toUtf8(std::string& out, bool leadingBOM) const;
    void toUtf16(utf16& out, bool leadingBOM, bool asStored) const;
};

// A map from one element of the text type to its XML entity; one read-only table per type.
template <typename T> class xmlEscapes : public std::map<typename T::value_type, T> {
public:
    xmlEscapes();
    static xmlEscapes const& table();
};

// The text with every element found in the table replaced by its entity.
template <typename T> T escape(T const& text, xmlEscapes<T> const& table) {
    T result;
    result.reserve(text.size());
    for (auto c : text) {
        auto found = table.find(c);
        if (found == table.end()) {
            result.push_back(c);
        } else {
            result.append(found->second);
        }
    }
    return result;
}

} // namespace uniString

// The C library atoi over the bytes of a text.
int atoi(uniString::utf8 const& s);
int atoi(unsigned char const* s);
