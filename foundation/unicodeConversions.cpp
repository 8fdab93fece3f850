// Conversions between the text types: lenient UTF-8 and UTF-16 decoding into code points,
// ISO-8859-1, UTF-8 and UTF-16 encoding, UTF-8 validation and single-byte text. Decoders
// build their result aside and assign it only when the whole input was read, so a throw
// leaves the target unchanged. Re-entrant; any thread.
#include "foundation/uniString.h"

#include <cstdint>
#include <sstream>

namespace uniString {

namespace {

constexpr std::uint32_t byteOrderMark = 0xFEFF;
// The mark as it reads when the two bytes of its unit are the other way round; decodeUtf16 takes
// it as the sign to swap.
constexpr std::uint32_t swappedByteOrderMark = 0xFFFE;

// Taking a 64-bit integer makes the stream print a byte as a number, not as a character. Positions
// in the error messages pass through here too, so position 16 is shown as 10.
std::string hex(std::uint64_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

[[noreturn]] void throwBadUtf8Code(unsigned char byte, std::size_t position) {
    throw badUnicodeData("Bad UTF-8 code (" + hex(byte) + ") at position " + hex(position));
}

[[noreturn]] void throwBadUtf16Code(unsigned short unit, std::size_t position) {
    throw badUnicodeData("Bad UTF-16 code (" + hex(unit) + ") at position " + hex(position));
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Continuation bytes that follow a lead byte: its leading one bits less one.
unsigned continuationCount(unsigned char lead) {
    // Counts one bits from the top down to the first zero: 0xE2 is 11100010, so three ones and two
    // bytes to follow. The lead must be 0x80 or above, or the subtraction at the end would wrap;
    // walkUtf8 handles ASCII before it calls this.
    unsigned ones = 0;
    for (unsigned char mask = 0x80; (lead & mask) != 0; mask >>= 1) {
        ++ones;
    }
    return ones - 1;
}

// Walks UTF-8 bytes, handing each finished value to store; a byte-by-byte decoder, kept in
// one function so that the three error conditions are visible together. Accepts overlong
// forms, surrogates and the five- to seven-byte forms of the early definition.
template <typename Store>
void walkUtf8(unsigned char const* p, std::size_t n, bool allowIncomplete, Store store) {
    std::size_t position = 0;
    while (position < n) {
        unsigned char const lead = p[position];
        if (lead < 0x80) {
            store(lead);
            ++position;
            continue;
        }
        // A continuation byte cannot start a character, and 0xFF would give a count of 7, which
        // makes the shift below wrap.
        if (isContinuation(lead) || lead == 0xFF) {
            throwBadUtf8Code(lead, position);
        }
        unsigned const count = continuationCount(lead);
        // A lead byte followed by count bytes has 6 - count payload bits. For C3 A9 the count is
        // 1, the mask 0x1F and the value 3; the next byte adds six bits, (3 << 6) | 0x29 = 0xE9.
        // Lead 0xFE has no payload bits and starts at 0.
        std::uint32_t value = lead & ((1u << (6 - count)) - 1);
        ++position;
        for (unsigned i = 0; i < count; ++i, ++position) {
            if (position >= n) {
                if (!allowIncomplete) {
                    throw badUnicodeData("Bad UTF-8 data. Ending sequence is incomplete");
                }
                // The bits gathered so far are handed over as a value of their own: E2 82 at the
                // end of the input stores 0x82.
                store(value);
                return;
            }
            unsigned char const next = p[position];
            if (!isContinuation(next)) {
                // Reports the byte that broke the sequence and its position, not those of the lead
                // byte.
                throwBadUtf8Code(next, position);
            }
            value = (value << 6) | (next & 0x3F);
        }
        store(value);
    }
}

utf32 decodeUtf8(unsigned char const* p, std::size_t n, bool allowIncomplete) {
    utf32 result;
    walkUtf8(p, n, allowIncomplete, [&result](std::uint32_t value) {
        // Drops U+FEFF wherever it stands, not only at the front, so the mark does not survive
        // decoding and encoding again.
        if (value != byteOrderMark) {
            result.push_back(value);
        }
    });
    return result;
}

unsigned short swapBytes(unsigned short unit) {
    // The shifts work on a wider int, so the cast is needed to cut what moved above 16 bits:
    // 0xFEFF becomes 0xFEFFFE and then 0xFFFE.
    return static_cast<unsigned short>((unit >> 8) | (unit << 8));
}

bool isLowSurrogate(unsigned short unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A byte-order mark anywhere switches the order for the units after it and is dropped.
utf32 decodeUtf16(unsigned short const* p, std::size_t n, bool asStored, bool allowIncomplete) {
    utf32 result;
    bool swapped = !asStored;
    // Captures the flag by reference, so a byte-order mark found later changes how the following
    // units are read.
    auto inOrder = [&swapped](unsigned short unit) { return swapped ? swapBytes(unit) : unit; };
    for (std::size_t position = 0; position < n; ++position) {
        // Compares the unit as stored, before any swapping. A mark therefore sets the order
        // outright instead of toggling it, and overrides asStored.
        if (p[position] == byteOrderMark || p[position] == swappedByteOrderMark) {
            swapped = p[position] == swappedByteOrderMark;
            continue;
        }
        unsigned short const unit = inOrder(p[position]);
        if (unit < 0xD800 || unit > 0xDFFF) {
            result.push_back(unit);
            continue;
        }
        // A low surrogate is valid only as the second half of a pair, which is consumed further
        // down, so one met here has no partner.
        if (isLowSurrogate(unit)) {
            throwBadUtf16Code(unit, position);
        }
        // Steps on to the second half of the pair. If the input ends here and that is allowed, the
        // lone high surrogate is dropped and the text before it is kept.
        if (++position >= n) {
            if (!allowIncomplete) {
                throw badUnicodeData("Bad UTF-16 data. Ending sequence is incomplete");
            }
            break;
        }
        unsigned short const low = inOrder(p[position]);
        // Marks are not looked for between the halves of a pair, so one standing there is reported
        // as a bad code.
        if (!isLowSurrogate(low)) {
            throwBadUtf16Code(low, position);
        }
        // Each half carries ten bits: D83D DE00 gives 0x3D << 10 = 0xF400, plus 0x200, plus
        // 0x10000 = 0x1F600.
        result.push_back(0x10000 + (((unit & 0x3FFu) << 10) | (low & 0x3FFu)));
    }
    return result;
}

std::size_t unitCount(unsigned short const* s) {
    std::size_t n = 0;
    if (s) {
        while (s[n] != 0) {
            ++n;
        }
    }
    return n;
}

unsigned char const* bytes(char const* s) {
    return reinterpret_cast<unsigned char const*>(s);
}

// Appends one value in the early UTF-8 forms (up to six bytes), with a seventh form led by
// 0xFE for values of 2^31 and above. Surrogates and values above U+10FFFF are encoded too.
template <typename Out> void appendUTF8(Out& out, std::uint32_t value) {
    using C = typename Out::value_type;
    if (value < 0x80) {
        out.push_back(static_cast<C>(value));
        return;
    }
    // Six entries are enough: a 32-bit value of 2^31 or above takes six tail bytes, after which
    // nothing is left for the 0xFE lead.
    unsigned char tail[6];
    unsigned count = 0;
    std::uint32_t limit = 0x3F;
    std::uint32_t lead = 0x80;
    // Each round moves six bits to the tail, takes one payload bit from the lead and adds one
    // length bit to it; limit is the largest value the lead can still hold. For U+20AC the tail
    // gets AC, leaving 0x82 over the limit 0x1F, then 82, leaving 2 within 0x0F, with lead 0xE0:
    // the output is E2 82 AC.
    do {
        tail[count++] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        value >>= 6;
        limit >>= 1;
        lead = (lead >> 1) | 0x80;
    } while (value > limit);
    out.push_back(static_cast<C>(lead | value));
    // The tail was filled from the lowest bits up, so it is written backwards.
    while (count > 0) {
        out.push_back(static_cast<C>(tail[--count]));
    }
}

template <typename Out> void encodeUtf8(Out& out, utf32 const& text, bool leadingBOM) {
    out.clear();
    if (leadingBOM) {
        appendUTF8(out, byteOrderMark);
    }
    for (std::uint32_t value : text) {
        appendUTF8(out, value);
    }
}

} // namespace

utf32::utf32(unsigned char const* p, std::size_t n, bool allowIncomplete) {
    // The decoding constructors start from an empty text and pass on to the matching assigning
    // decoder, so a throw there means that no object is made.
    fromUtf8(p, n, allowIncomplete);
}

utf32::utf32(char const* s, bool allowIncomplete) {
    fromUtf8(s, allowIncomplete);
}

utf32::utf32(utf8 const& s, bool allowIncomplete) {
    fromUtf8(s, allowIncomplete);
}

utf32::utf32(std::string const& s, bool allowIncomplete) {
    fromUtf8(s, allowIncomplete);
}

utf32::utf32(unsigned short const* p, std::size_t n, bool asStored, bool allowIncomplete) {
    fromUtf16(p, n, asStored, allowIncomplete);
}

utf32::utf32(unsigned short const* s, bool asStored, bool allowIncomplete) {
    fromUtf16(s, asStored, allowIncomplete);
}

utf32::utf32(utf16 const& s, bool asStored, bool allowIncomplete) {
    fromUtf16(s, asStored, allowIncomplete);
}

void utf32::fromUtf8(unsigned char const* p, std::size_t n, bool allowIncomplete) {
    base::operator=(decodeUtf8(p, n, allowIncomplete));
}

void utf32::fromUtf8(char const* s, bool allowIncomplete) {
    // A null s has length 0, so the pointer is never read and the text becomes empty.
    fromUtf8(bytes(s), strlen(s), allowIncomplete);
}

void utf32::fromUtf8(utf8 const& s, bool allowIncomplete) {
    fromUtf8(s.data(), s.size(), allowIncomplete);
}

void utf32::fromUtf8(std::string const& s, bool allowIncomplete) {
    fromUtf8(bytes(s.data()), s.size(), allowIncomplete);
}

void utf32::fromUtf16(unsigned short const* p, std::size_t n, bool asStored, bool allowIncomplete) {
    base::operator=(decodeUtf16(p, n, asStored, allowIncomplete));
}

void utf32::fromUtf16(unsigned short const* s, bool asStored, bool allowIncomplete) {
    fromUtf16(s, unitCount(s), asStored, allowIncomplete);
}

void utf32::fromUtf16(utf16 const& s, bool asStored, bool allowIncomplete) {
    fromUtf16(s.data(), s.size(), asStored, allowIncomplete);
}

void utf32::fromLatin1(unsigned char const* p, std::size_t n) {
    clear();
    if (n != 0) {
        // The pointers act as iterators, so each byte widens to one element: 0xE9 becomes U+00E9.
        // ISO-8859-1 codes equal the first 256 code points, so no table is needed.
        append(p, p + n);
    }
}

void utf32::fromLatin1(unsigned char const* s) {
    clear();
    appendLatin1(s);
}

void utf32::fromLatin1(std::string const& s) {
    fromLatin1(bytes(s.data()), s.size());
}

void utf32::appendLatin1(unsigned char const* s) {
    if (std::size_t const n = strlen(s)) {
        append(s, s + n);
    }
}

utf8 utf32::toUtf8(bool leadingBOM) const {
    utf8 out;
    toUtf8(out, leadingBOM);
    return out;
}

void utf32::toUtf8(utf8& out, bool leadingBOM) const {
    encodeUtf8(out, *this, leadingBOM);
}

void utf32::toUtf8(std::string& out, bool leadingBOM) const {
    encodeUtf8(out, *this, leadingBOM);
}

void utf32::toUtf16(utf16& out, bool leadingBOM, bool asStored) const {
    out.clear();
    auto put = [&out, asStored](unsigned short unit) {
        out.push_back(asStored ? unit : swapBytes(unit));
    };
    if (leadingBOM) {
        // The mark goes through put like the text, so it is swapped along with it and tells a
        // reader the byte order.
        put(byteOrderMark);
    }
    for (std::uint32_t value : *this) {
        // Surrogate values stored as single elements also come this way and are written unchanged.
        if (value <= 0xFFFF) {
            put(static_cast<unsigned short>(value));
            continue;
        }
        // The reverse of the pairing in decodeUtf16: 0x1F600 leaves 0xF600, whose upper ten bits
        // 0x3D give D83D and lower ten bits 0x200 give DE00. The masks keep both halves in their
        // surrogate ranges even for values above U+10FFFF, whose extra bits are cut.
        std::uint32_t const v = value - 0x10000;
        put(static_cast<unsigned short>(0xD800 | ((v >> 10) & 0x3FF)));
        put(static_cast<unsigned short>(0xDC00 | (v & 0x3FF)));
    }
}

std::string utf8::toANSI(bool keepHighBytes) const {
    std::string result;
    try {
        // Decodes strictly, so a cut-off last sequence also leads to the raw bytes below. With
        // keepHighBytes only the low eight bits of a code point remain: U+00E9 gives E9 and U+20AC
        // gives AC; without it both are left out.
        for (std::uint32_t value : utf32(*this, false)) {
            if (keepHighBytes || value < 0x80) {
                result.push_back(static_cast<char>(value & 0xFF));
            }
        }
        return result;
    } catch (badUnicodeData const&) {
        result.clear();
    }
    for (unsigned char byte : *this) {
        if (keepHighBytes || byte < 0x80) {
            result.push_back(static_cast<char>(byte));
        }
    }
    return result;
}

void utf8::validateUTF8(bool allowIncomplete) const {
    // Runs the decoder's own walk and discards the values, so it accepts exactly what fromUtf8
    // accepts with the same flag.
    walkUtf8(data(), size(), allowIncomplete, [](std::uint32_t) {});
}

} // namespace uniString
