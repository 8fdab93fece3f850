// Percent escaping, query strings and URL text forms. Pure functions over bytes; any thread.
#include "foundation/urlUtils.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <cstdio>
#include <stdexcept>

namespace urlUtils {

namespace {

// Text is escaped one byte at a time: a rule function decides, against a character set, whether a
// byte is copied or becomes a percent escape, and escapeWith runs that rule over a whole string.
// Decoding goes through a single state machine with a lenient and a strict mode. Query parsing
// cuts the escaped text at its separators before decoding the pieces, and the toString methods
// escape the parts before joining them. The sets below are built in order of definition, so a set
// must follow those it is made from.
std::string const lettersAndDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Takes an unsigned char because a signed one would make bytes from 0x80 up negative, and they
// would pass the test against 0x20.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

template <typename T> std::string escapeBytes(T const& text, charSet const& set, charEscaper rule) {
    std::string result;
    result.reserve(text.size());
    for (auto c : text) {
        result += rule(static_cast<char>(c), set);
    }
    return result;
}

} // namespace

charSet const rfc3986Unreserved = makeCharSet(lettersAndDigits + "-_.~");
charSet const rfc2396Unreserved = makeCharSet(lettersAndDigits + "-_.!~*'()");
// "%" and "?" are not in the set, so a path must be passed decoded: "a%20b" would come out as
// "a%2520b".
charSet const pathSafeChars = charSetUnion(rfc2396Unreserved, makeCharSet("/;:@&=+$,"));
// Unlike the path set this lacks "/" and "@", so an "@" inside user info becomes "%40" and cannot
// be taken for the separator before the host.
charSet const userInfoSafeChars = charSetUnion(rfc2396Unreserved, makeCharSet(";:&=+$,"));
charSet const queryEscapeChars = makeCharSet(" \"`<>#%{}|\\^[];/?:@&=+$,");

std::string hexEscape(char c) {
    char buffer[4];
    // The inner cast prevents sign extension: where char is signed, 0xE9 would otherwise print as
    // FFFFFFE9 and be cut to "%FF". The buffer holds exactly the percent sign, two digits and the
    // terminator.
    snprintf(buffer, sizeof(buffer), "%%%02X",
             static_cast<unsigned>(static_cast<unsigned char>(c)));
    return buffer;
}

char hexPairToChar(std::string const& pair) {
    int value = 0;
    // Index 0 is skipped without a check, and the loop ends at the first non-digit. "%4a" gives 4
    // * 16 + 10 = 74, the letter J.
    for (size_t i = 1; i < pair.size() && i < 3 && stringUtil::isHexDigit(pair[i]); ++i) {
        value = value * 16 + static_cast<int>(stringUtil::hexDigitValue(pair[i]));
    }
    return static_cast<char>(value);
}

charSet makeCharSet(std::string const& chars) {
    return charSet(chars.begin(), chars.end());
}

charSet charSetUnion(charSet const& a, charSet const& b) {
    charSet result(a);
    result.insert(b.begin(), b.end());
    return result;
}

std::string escapeUnlessSafe(char c, charSet const& set) {
    return set.count(c) ? std::string(1, c) : hexEscape(c);
}

std::string escapeIfListed(char c, charSet const& set) {
    // Bytes from 0x80 up are copied unless listed, so UTF-8 text passes through this rule
    // unescaped.
    return (set.count(c) || isControl(static_cast<unsigned char>(c))) ? hexEscape(c)
                                                                      : std::string(1, c);
}

std::string escapeWith(uniString::utf8 const& text, charSet const& set, charEscaper rule) {
    return escapeBytes(text, set, rule);
}

std::string escapeWith(std::string const& text, charSet const& set, charEscaper rule) {
    return escapeBytes(text, set, rule);
}

std::string escapeURI(uniString::utf8 const& text) {
    return escapeWith(text, rfc3986Unreserved, &escapeUnlessSafe);
}

namespace {

// The one percent-decoder, a three-state walk: 0 plain text, 1 and 2 waiting for the first and
// second hex digit. Strict decoding also turns "+" into a space and throws on a broken escape;
// lenient decoding keeps a broken escape as the text it was.
std::string percentDecode(std::string const& text, bool strict) {
    std::string result;
    std::string pending;
    int state = 0;
    for (size_t position = 0; position < text.size(); ++position) {
        char const c = text[position];
        if (state == 0) {
            if (strict && c == '+') {
                result += ' ';
            } else if (c == '%') {
                pending = c;
                state = 1;
            } else {
                result += c;
            }
            continue;
        }
        if (!stringUtil::isHexDigit(static_cast<unsigned char>(c))) {
            if (strict) {
                throwEx<std::runtime_error>("Bad data encoding. Expected hex digit at position " +
                                            stringUtil::tos(position));
            }
            // The byte that broke the escape is output as text and does not start a new one: "%4G"
            // stays "%4G", and "%%41" stays "%%41".
            result += pending;
            result += c;
            pending.clear();
            state = 0;
            continue;
        }
        pending += c;
        if (++state == 3) {
            result += hexPairToChar(pending);
            pending.clear();
            state = 0;
        }
    }
    if (state != 0 && strict) {
        throwEx<std::runtime_error>("Bad data encoding. Incomplete escape sequence at position " +
                                    stringUtil::tos(text.size()));
    }
    // Only lenient decoding can still hold pending text here, from an escape cut off by the end:
    // "a%4" returns "a%4".
    return result + pending;
}

} // namespace

uniString::utf8 unescapeURI(std::string const& text) {
    return uniString::utf8(percentDecode(text, false));
}

std::string unescapeStrict(std::string const& text) {
    return percentDecode(text, true);
}

std::string urlQueryEntry::toString() const {
    std::string result = escapeWith(name, queryEscapeChars, &escapeIfListed);
    if (!value.empty()) {
        result += "=" + escapeWith(value, queryEscapeChars, &escapeIfListed);
    }
    return result;
}

urlQueryEntry parseQueryEntry(std::string const& piece) {
    // Splitting at the first "=" before decoding keeps later or escaped ones in the value:
    // "a=b%3Dc=d" gives name "a" and value "b=c=d".
    std::string::size_type const equals = piece.find('=');
    if (equals == std::string::npos) {
        return urlQueryEntry(unescapeURI(piece), uniString::utf8());
    }
    return urlQueryEntry(unescapeURI(piece.substr(0, equals)),
                         unescapeURI(piece.substr(equals + 1)));
}

void urlQuery::parseString(std::string const& text) {
    entries.clear();
    std::string rest = text;
    // "a=1&&b" yields an empty entry in the middle, but a trailing "&" leaves rest empty and adds
    // none.
    while (!rest.empty()) {
        std::string::size_type const amp = rest.find('&');
        entries.push_back(parseQueryEntry(rest.substr(0, amp)));
        if (amp == std::string::npos) {
            break;
        }
        rest = rest.substr(amp + 1);
    }
}

std::string urlQuery::toString() const {
    std::string result;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it != entries.begin()) {
            result += "&";
        }
        result += it->toString();
    }
    return result;
}

std::string urlAuthority::toString() const {
    std::string result;
    if (!userInfo.empty()) {
        result += escapeWith(userInfo, userInfoSafeChars, &escapeUnlessSafe) + "@";
    }
    result += host.hideAsString();
    if (!port.empty()) {
        result += ":" + port;
    }
    return result;
}

std::string urlBuilder::pathAndQuery() const {
    std::string result = escapeWith(m_path, pathSafeChars, &escapeUnlessSafe);
    if (!m_query.empty()) {
        result += "?" + m_query.toString();
    }
    return result;
}

std::string urlBuilder::toString() const {
    // No slash is inserted before the path, so a non-empty path must bring its own.
    return m_scheme + "://" + m_authority.toString() + pathAndQuery();
}

} // namespace urlUtils
