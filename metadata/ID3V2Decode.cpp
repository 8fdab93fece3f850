// The format-driven decoder of ID3v2 frame payloads (ID3V2::toStringList). Pure: it reads only
// its arguments, on any thread. Every read is checked against the bytes left, so a truncated
// or lying payload ends decoding or throws, and never reads past the buffer.
#include "metadata/ID3V2.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <cstdint>
#include <stdexcept>

namespace ID3V2 {

namespace {

constexpr unsigned int encodingLatin1 = 0;
constexpr unsigned int encodingUtf16 = 1; // little-endian unless a byte-order mark says otherwise
constexpr unsigned int encodingUtf16BE = 2;
constexpr unsigned int encodingUtf8 = 3;

constexpr unsigned int languageCodeLength = 3;

// The read position over the payload. `left` may go below zero when a string lacked its
// terminator; decoding ends then.
class payloadReader {
public:
    explicit payloadReader(std::vector<unsigned char> const& data)
        : data_(data), left_(static_cast<long long>(data.size())) {}

    long long left() const { return left_; }
    unsigned char const* here() const { return data_.data() + pos_; }
    // Bytes that may still be read; 0 once the count went to zero or below.
    std::size_t available() const { return left_ > 0 ? static_cast<std::size_t>(left_) : 0; }

    void consume(std::size_t n) {
        pos_ += n;
        left_ -= static_cast<long long>(n);
    }

private:
    std::vector<unsigned char> const& data_;
    std::size_t pos_ = 0;
    long long left_;
};

uniString::utf8 readLatin1(payloadReader& in) {
    std::size_t const length = uniString::strlen(in.here(), in.available());
    uniString::utf32 text;
    text.fromLatin1(in.here(), length);
    in.consume(length + 1);
    return text.toUtf8(false);
}

uniString::utf8 readUtf8(payloadReader& in) {
    std::size_t const length = uniString::strlen(in.here(), in.available());
    uniString::utf8 result;
    if (length > 0) {
        result = uniString::utf32(in.here(), length, false).toUtf8(false);
    }
    in.consume(length + 1);
    return result;
}

// UTF-16 text up to a unit of two zero bytes or the last whole unit. The units are assembled
// from the bytes (first byte low) into an aligned buffer before decoding: "as stored" then
// means little-endian, and a byte-order mark switches the order for the units after it.
uniString::utf8 readUtf16(payloadReader& in, bool littleEndian) {
    std::size_t const maxUnits = in.available() / 2;
    unsigned char const* bytes = in.here();
    std::vector<unsigned short> units;
    units.reserve(maxUnits);
    for (std::size_t i = 0; i < maxUnits; ++i) {
        unsigned short const unit =
            static_cast<unsigned short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (unit == 0) {
            break;
        }
        units.push_back(unit);
    }
    uniString::utf8 result;
    if (!units.empty()) {
        result = uniString::utf32(units.data(), units.size(), littleEndian, false).toUtf8(false);
    }
    in.consume(2 * units.size() + 2);
    return result;
}

uniString::utf8 readString(payloadReader& in, unsigned int encoding) {
    switch (encoding) {
    case encodingLatin1:
        return readLatin1(in);
    case encodingUtf16:
        return readUtf16(in, true);
    case encodingUtf16BE:
        return readUtf16(in, false);
    case encodingUtf8:
        return readUtf8(in);
    default:
        throwEx<std::runtime_error>("unknown encoding " + stringUtil::tos(encoding));
    }
    return uniString::utf8();
}

uniString::utf8 readLanguage(payloadReader& in) {
    if (in.left() < static_cast<long long>(languageCodeLength)) {
        throwEx<std::runtime_error>("not enough data");
    }
    unsigned char const* code = in.here();
    in.consume(languageCodeLength);
    for (unsigned int i = 0; i < languageCodeLength; ++i) {
        if (code[i] < '0' || code[i] > 'z') {
            return uniString::utf8();
        }
    }
    return uniString::utf8(code, languageCodeLength);
}

// All bytes left as a big-endian number; shifting keeps only the last eight bytes.
uniString::utf8 readCounter(payloadReader& in) {
    std::uint64_t value = 0;
    std::size_t const n = in.available();
    for (std::size_t i = 0; i < n; ++i) {
        value = (value << 8) | in.here()[i];
    }
    in.consume(n);
    return uniString::utf8(stringUtil::tos(static_cast<unsigned long long>(value)));
}

uniString::utf8 readBase64(payloadReader& in) {
    std::string text;
    std::size_t const n = in.available();
    base64Encode(reinterpret_cast<char const*>(in.here()), n, text);
    in.consume(n);
    return uniString::utf8(text);
}

bool consumesBytes(char item) {
    switch (item) {
    case 'e':
    case 's':
    case 'u':
    case 'l':
    case 'c':
    case 'y':
    case 'b':
        return true;
    default:
        return false;
    }
}

// The item that a '+' at `at` repeats: the character before the run of '+' and blanks that
// ends there. A repeat of nothing, or of an item that consumes no bytes, would never end, so
// it gives 0 (no item).
char repeatedItem(char const* format, std::size_t at) {
    std::size_t i = at;
    while (i > 0 && (format[i] == '+' || format[i] == ' ')) {
        --i;
    }
    char const item = format[i];
    return consumesBytes(item) ? item : 0;
}

void dropTrailingEmpty(textList_t& list) {
    while (!list.empty() && list.back().empty()) {
        list.pop_back();
    }
}

} // namespace

textList_t toStringList(std::vector<unsigned char> const& data, char const* format) {
    textList_t result;
    if (format == nullptr) {
        return result;
    }
    payloadReader in(data);
    unsigned int encoding = encodingLatin1;
    std::size_t at = 0;
    while (format[at] != '\0' && in.left() > 0) {
        char item = format[at];
        bool const repeat = item == '+';
        if (repeat) {
            item = repeatedItem(format, at);
        }
        bool finished = false;
        switch (item) {
        case 'e':
            encoding = in.here()[0];
            in.consume(1);
            break;
        case 's':
            result.push_back(readString(in, encoding));
            break;
        case 'u':
            result.push_back(readLatin1(in));
            break;
        case 'l':
            result.push_back(readLanguage(in));
            break;
        case 'c':
            result.push_back(
                uniString::utf8(stringUtil::tos(static_cast<unsigned int>(in.here()[0]))));
            in.consume(1);
            break;
        case 'y':
            result.push_back(readCounter(in));
            break;
        case 'b':
            result.push_back(readBase64(in));
            finished = true;
            break;
        default:
            break;
        }
        if (finished) {
            break;
        }
        // A repeat stays on its '+' until the bytes run out; a repeat of no item moves on.
        if (!repeat || item == 0) {
            ++at;
        }
    }
    dropTrailingEmpty(result);
    return result;
}

} // namespace ID3V2
