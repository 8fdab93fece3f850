// Header line splitting and the log forms of peer texts. Pure functions; any thread.
#include "protocols/headerLine.h"

#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"

#include <string>

namespace headerLine {

namespace {

const uniString::utf8 redactedParameter("pass");
// The fields that carry credentials, lower-cased.
const uniString::utf8 credentialFields[] = {uniString::utf8("authorization"),
                                            uniString::utf8("proxy-authorization")};

bool isControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}
bool endsQueryValue(unsigned char c) {
    return c == '&' || c == ' ';
}
bool endsQueryName(unsigned char c) {
    return c == '=' || endsQueryValue(c);
}

// Where the credentials of a URL's authority end: the "@" of "scheme://user:password@host" when
// text holds one at from (just after the "://"), else npos.
size_t credentialsEnd(const uniString::utf8& text, size_t from) {
    size_t end = from;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           text[end] != ' ') {
        ++end;
    }
    const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    return at != uniString::utf8::npos && at >= from && at < end ? at : uniString::utf8::npos;
}

} // namespace

bool split(const uniString::utf8& line, uniString::utf8& name, uniString::utf8& value) {
    const size_t colon = line.find(':');
    if (colon == uniString::utf8::npos) {
        return false;
    }
    name = stringUtil::stripWhitespace(uniString::utf8(line.substr(0, colon)));
    value = stringUtil::stripWhitespace(uniString::utf8(line.substr(colon + 1)));
    return !name.empty();
}

// One pass over the text: at the start of every query piece (after "?" or "&") the name is
// read; a piece named "pass" has its value blanked up to the piece's end, and the credentials
// of a URL ("scheme://user:password@host") are blanked too. The result is then cut as every
// quoted peer text is.
uniString::utf8 redactedForLog(const uniString::utf8& text) {
    static const uniString::utf8 schemeEnd("://");
    uniString::utf8 out;
    out.reserve(text.size());
    size_t i = 0;
    bool pieceStart = false;
    while (i < text.size()) {
        if (text.compare(i, schemeEnd.size(), schemeEnd) == 0) {
            const size_t at = credentialsEnd(text, i + schemeEnd.size());
            out += schemeEnd;
            i += schemeEnd.size();
            if (at != uniString::utf8::npos) {
                out += '*';
                i = at;
            }
            continue;
        }
        if (pieceStart) {
            pieceStart = false;
            size_t end = i;
            while (end < text.size() && !endsQueryName(text[end])) {
                ++end;
            }
            const std::string name(text.begin() + i, text.begin() + end);
            if (end < text.size() && text[end] == '=' &&
                stringUtil::toLower(urlUtils::unescapeURI(name)) == redactedParameter) {
                out += uniString::utf8(name) + "=*";
                i = end + 1;
                while (i < text.size() && !endsQueryValue(text[i])) {
                    ++i;
                }
                continue;
            }
        }
        const unsigned char c = text[i++];
        out += c;
        pieceStart = c == '?' || c == '&';
    }
    return peerText::forLog(out);
}

uniString::utf8 valueForLog(const uniString::utf8& lowerCaseName, const uniString::utf8& value) {
    for (const uniString::utf8& field : credentialFields) {
        if (lowerCaseName == field) {
            return uniString::utf8("*");
        }
    }
    return redactedForLog(value);
}

uniString::utf8 lineForLog(const uniString::utf8& line) {
    const uniString::utf8 lower = stringUtil::toLower(line);
    for (const uniString::utf8& field : credentialFields) {
        if (lower.compare(0, field.size(), field) == 0) {
            return redactedForLog(uniString::utf8(line.substr(0, field.size()))) + " *";
        }
    }
    return redactedForLog(line);
}

uniString::utf8 withoutControlBytes(const uniString::utf8& value) {
    uniString::utf8 out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (!isControlByte(c)) {
            out += c;
        }
    }
    return out;
}

} // namespace headerLine
