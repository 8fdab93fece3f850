// Reading the texts of a Quillon 2 source's messages. Pure functions; any thread.
#include "protocols/quillon/quil2SourceText.h"

#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "protocols/headerLine.h"
#include "service/stream/quilMessage.h"

#include <cctype>
#include <climits>

namespace quil2SourceText {

namespace {

// The login is split at one colon fewer than this, so a fourth colon and later ones stay inside
// the last field.
constexpr size_t loginFieldCount = 4;

// Together with after() this splits around the separator at position at, which belongs to neither
// half. Callers check for npos first; a separator in last place leaves an empty second half.
uniString::utf8 before(const uniString::utf8& text, size_t at) {
    return uniString::utf8(text.substr(0, at));
}

uniString::utf8 after(const uniString::utf8& text, size_t at) {
    return uniString::utf8(text.substr(at + 1));
}

} // namespace

uniString::utf8 payloadText(const std::vector<unsigned char>& frame) {
    // Without a whole header there is no length to read, and the subtraction below would wrap
    // around.
    if (frame.size() < quilFrameHeaderSize) {
        return uniString::utf8();
    }
    const size_t announced = quilFramePayloadLength(frame.data());
    // The announced length comes from the sender, so it is capped by the bytes really there: 500
    // announced in a frame with 20 bytes after the header reads at most 20.
    const size_t length = std::min(announced, frame.size() - quilFrameHeaderSize);
    const unsigned char* payload = frame.data() + quilFrameHeaderSize;
    size_t n = 0;
    while (n < length && payload[n] != 0) {
        ++n;
    }
    return uniString::utf8(payload, payload + n);
}

loginFields_t readLogin(const uniString::utf8& text) {
    // "2.1:7:joe:a:b" gives version "2.1", stream id 7, user "joe" and password "a:b", with
    // fieldsFound 4. Text after the last colon is stored only when all three colons were found:
    // "2.1:7" sets just the version and reports 2 fields.
    loginFields_t fields;
    uniString::utf8 rest = text;
    uniString::utf8 pieces[loginFieldCount - 1];
    fields.fieldsFound = 1;
    for (size_t i = 0; i < loginFieldCount - 1; ++i) {
        const size_t colon = rest.find(':');
        if (colon == uniString::utf8::npos) {
            break;
        }
        pieces[i] = before(rest, colon);
        rest = after(rest, colon);
        ++fields.fieldsFound;
    }
    if (fields.fieldsFound >= 2) {
        fields.version = stringUtil::stripWhitespace(pieces[0]).hideAsString();
    }
    if (fields.fieldsFound >= 3) {
        // A negative id wraps around in the cast: "-1" becomes 4294967295. Text without digits
        // gives 0.
        fields.streamID = static_cast<uint32_t>(readNumber(pieces[1]));
    }
    if (fields.fieldsFound >= 4) {
        fields.userID = pieces[2];
        fields.password = rest;
    }
    return fields;
}

// Byte by byte, as atoi reads: the C function itself has no defined result on overflow.
int readNumber(const uniString::utf8& text) {
    size_t i = 0;
    // The 0x80 test keeps the bytes of multi-byte UTF-8 characters away from isspace, whose answer
    // for them depends on the locale.
    while (i < text.size() && text[i] < 0x80 && std::isspace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The cap is one above INT_MAX because a negative number may reach that magnitude:
        // "-2147483648" must come out exact. Capping after each digit also keeps value small
        // enough that the next multiplication by ten cannot overflow, however many digits follow.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        return static_cast<int>(-value);
    }
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool readPair(const uniString::utf8& text, int& first, int& second) {
    const size_t colon = text.find(':');
    if (colon == uniString::utf8::npos) {
        return false;
    }
    // Only the colon is required: a half without digits counts as 0 and the result is still true.
    // In "3:4:5" the second number stops at the next colon, giving 3 and 4.
    first = readNumber(before(text, colon));
    second = readNumber(after(text, colon));
    return true;
}

bool readSpecialFileStart(const uniString::utf8& text, std::string& kind, uint32_t& size) {
    const size_t colon = text.find(':');
    if (colon == uniString::utf8::npos) {
        return false;
    }
    kind = stringUtil::toLower(before(text, colon)).hideAsString();
    // readNumber saturates first, so "intro:3000000000" gives 2147483647, while a size of -1 turns
    // into 4294967295.
    size = static_cast<uint32_t>(readNumber(after(text, colon)));
    return true;
}

uniString::utf8 applyFormat(const uniString::utf8& format, const uniString::utf8& received) {
    if (format.empty()) {
        return received;
    }
    // The format is handled as plain text and never reaches a printf function, so other percent
    // signs are copied unchanged. The search runs once, before the insertion, so a "%s" inside the
    // received text is not expanded.
    uniString::utf8 text = format;
    const size_t at = text.find(uniString::utf8("%s"));
    if (at != uniString::utf8::npos) {
        text.replace(at, 2, received);
    }
    return text;
}

uniString::utf8 forLog(const uniString::utf8& text, size_t maxBytes) {
    // Redaction sees the whole text before it is shortened, so the byte limit applies to the
    // redacted form.
    return peerText::forLog(headerLine::redactedForLog(text), maxBytes);
}

} // namespace quil2SourceText
