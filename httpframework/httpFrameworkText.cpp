// Text work of the HTTP framework: line ends, header lines, lengths, chunk sizes, Connection
// tokens, request targets. Pure functions, any thread.
#include "httpframework/httpFrameworkText.h"

#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace httpFrameworkText {

namespace {

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Expects a character isHexDigit accepted; anything else gives a meaningless number. Both cases
// work: 'b' and 'B' give 1 + 10 = 11.
unsigned hexValue(char c) {
    if (isDigit(c))
        return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// A byte that may stand in a request target as it is.
bool fitsRequestLine(unsigned char c) {
    return c > 0x20 && c < 0x7F;
}

// True for a percent sign followed by two hex digits within the text. The length test comes first
// so the two reads after it stay in range: "%41" passes at 0, "%4" does not.
bool startsEscape(std::string const& text, std::size_t at) {
    return at + 2 < text.size() && text[at] == '%' && isHexDigit(text[at + 1]) &&
           isHexDigit(text[at + 2]);
}

} // namespace

// Gives the position of the CR. A CR whose LF has not arrived yet is not found, so a later search
// must start no further than that CR.
std::size_t findLineEnd(std::string const& buffer, std::size_t from) {
    if (from >= buffer.size())
        return std::string::npos;
    return buffer.find("\r\n", from);
}

bool splitHeaderLine(std::string const& buffer, std::size_t begin, std::size_t end,
                     std::string& name, std::string& value) {
    // The first colon divides the line, so "Host: a:80" gives "Host" and "a:80". A colon found at
    // or past end belongs to a later line. The outputs are written only on success.
    std::size_t const colon = buffer.find(':', begin);
    if (colon == std::string::npos || colon >= end)
        return false;
    name = stringUtil::stripWhitespace(buffer.substr(begin, colon - begin));
    value = stringUtil::stripWhitespace(buffer.substr(colon + 1, end - colon - 1));
    return true;
}

chunkSizeReading readChunkSize(std::string const& buffer, std::size_t begin, std::size_t end,
                               std::uint64_t maxSize, std::uint64_t& size) {
    // An extension after ';' is ignored: "1A;x=y" leaves the field "1A", which is 1 * 16 + 10 =
    // 26. A ';' beyond end is not part of this line.
    std::size_t fieldEnd = buffer.find(';', begin);
    if (fieldEnd == std::string::npos || fieldEnd > end)
        fieldEnd = end;
    std::string const field = stringUtil::stripWhitespace(buffer.substr(begin, fieldEnd - begin));
    if (field.empty() || !std::all_of(field.begin(), field.end(), isHexDigit))
        return chunkSizeReading::malformed;
    // The loop below has no overflow check and relies on this limit, since 16 hex digits already
    // fill 64 bits. Leading zeros count as digits too, so an overlong field is too large whatever
    // its value.
    if (field.size() > maxChunkSizeDigits)
        return chunkSizeReading::tooLarge;
    std::uint64_t value = 0;
    for (char c : field)
        value = value * 16 + hexValue(c);
    if (value > maxSize)
        return chunkSizeReading::tooLarge;
    size = value;
    return chunkSizeReading::size;
}

bool parseChunkSize(std::string const& buffer, std::size_t begin, std::size_t end,
                    std::uint64_t maxSize, std::uint64_t& size) {
    return readChunkSize(buffer, begin, end, maxSize, size) == chunkSizeReading::size;
}

bool isToken(std::string const& buffer, std::size_t begin, std::size_t end) {
    if (begin >= end || end > buffer.size())
        return false;
    for (std::size_t i = begin; i < end; ++i) {
        unsigned char const c = static_cast<unsigned char>(buffer[i]);
        bool const alnum = std::isalnum(c) != 0 && c < 0x80;
        // The zero test must come first: strchr also finds the terminating NUL of its list and
        // would let a zero byte through.
        if (c == 0 || (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr))
            return false;
    }
    return true;
}

bool isToken(std::string const& text) {
    return isToken(text, 0, text.size());
}

bool parseContentLength(std::string const& value, std::uint64_t& length) {
    std::string const digits = stringUtil::stripWhitespace(value);
    if (digits.empty())
        return false;
    std::uint64_t result = 0;
    for (char c : digits) {
        if (!isDigit(c))
            return false;
        std::uint64_t const digit = static_cast<std::uint64_t>(c - '0');
        // Sticks at UINT64_MAX instead of wrapping. At 1844674407370955161 a next digit 5 gives
        // exactly the maximum, while a 6 exceeds the bound (UINT64_MAX - 6) / 10 and saturates;
        // further digits keep it there. A huge length thus stays huge for a later limit check.
        result = result > (UINT64_MAX - digit) / 10 ? UINT64_MAX : result * 10 + digit;
    }
    length = result;
    return true;
}

bool hasToken(std::string const& list, std::string const& token) {
    std::string const wanted = stringUtil::toLower(token);
    // Whole list elements are compared, ignoring case and surrounding blanks, so "close" matches
    // in "Keep-Alive, Close" but not in "closed".
    for (std::string const& piece : stringUtil::tokenizer(list, ',')) {
        if (stringUtil::toLower(stringUtil::stripWhitespace(piece)) == wanted)
            return true;
    }
    return false;
}

// A "close" wins over a "keep-alive" in the same value. Without either, HTTP/1.0 ends the
// connection and any other version text keeps it.
bool keepsConnection(std::string const& httpVersion, std::string const& connectionValue) {
    if (hasToken(connectionValue, "close"))
        return false;
    if (httpVersion == "HTTP/1.0")
        return hasToken(connectionValue, "keep-alive");
    return true;
}

bool headHasHeader(std::string const& head, std::size_t headEnd, std::string const& name) {
    std::string const wanted = stringUtil::toLower(name);
    // Starting at the first line end skips the request or status line, which could hold a colon
    // itself.
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos && line < headEnd) {
        std::size_t const begin = line + 2;
        // When no further line end exists, find gives npos and min turns it into headEnd, so the
        // last line is still examined before the loop stops.
        std::size_t const end = std::min(head.find("\r\n", begin), headEnd);
        std::string lineName, value;
        if (splitHeaderLine(head, begin, end, lineName, value) &&
            stringUtil::toLower(lineName) == wanted)
            return true;
        line = end == headEnd ? std::string::npos : end;
    }
    return false;
}

bool holdsLineBreakOrNul(std::string const& text) {
    // The explicit length 3 is needed because a string built from the bare literal would end
    // before its NUL.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string requestTarget(std::string const& pathAndQuery) {
    std::size_t const queryStart = pathAndQuery.find('?');
    std::string result;
    for (std::size_t i = 0; i < pathAndQuery.size(); ++i) {
        unsigned char const c = static_cast<unsigned char>(pathAndQuery[i]);
        bool const inQuery = queryStart != std::string::npos && i >= queryStart;
        // Inside the query, from the '?' on, every printable ASCII byte stays, including '%'. In
        // the path a '%' that is not itself a safe character stays only when it starts an escape,
        // so "%20" is not escaped twice.
        bool keep = inQuery ? fitsRequestLine(c)
                            : (urlUtils::pathSafeChars.count(static_cast<char>(c)) != 0 ||
                               startsEscape(pathAndQuery, i));
        result +=
            keep ? std::string(1, static_cast<char>(c)) : urlUtils::hexEscape(static_cast<char>(c));
    }
    return result;
}

} // namespace httpFrameworkText
