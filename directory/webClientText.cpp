// Text work of the directory HTTP client that needs no socket (see the header). Pure functions.
#include "directory/webClientText.h"

#include "foundation/stringUtil.h"

#include <vector>

namespace webClientText {

namespace {

// Takes apart the text a directory server sends back (status and header lines, chunk sizes,
// content lengths, redirect targets) and masks authhash values. Each function works on its
// arguments alone and reports through its return value and reference parameters, so no call
// depends on an earlier one. The longest path is resolveRedirect: it checks the bytes, cuts the
// reference into scheme, authority, path and query with the helpers in the unnamed namespace,
// merges it with the request's own host and path, and compares the host last.
typedef uniString::utf8 utf8;

// Digits, "+", "-" and "." count only from the second character on, so "1a:" does not start with a
// scheme.
bool isSchemeChar(unsigned char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first)
        return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The test for bytes below 0x20 also covers CR, LF and tab; bytes from 0x80 up pass.
// resolveRedirect runs this first because it does not check the bytes of the pieces again.
bool holdsForbiddenByte(const utf8& text) {
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t' || c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The scheme of an absolute reference ("http" of "http://h/"); empty for a relative one.
utf8 schemeOf(const utf8& ref) {
    // Stops at the first character that cannot belong to a scheme, so a colon later in a path does
    // not count: "/a:b" and "a/b:c" are both relative.
    for (std::size_t i = 0; i < ref.size(); ++i) {
        unsigned char c = ref[i];
        if (c == ':')
            return i > 0 ? utf8(ref.substr(0, i)) : utf8();
        if (!isSchemeChar(c, i == 0))
            return utf8();
    }
    return utf8();
}

// "host" or "host:port" of an authority; false when it is empty, carries user info or has a
// port that is not 1 to 65535.
bool parseAuthority(const utf8& authority, utf8& host, int& port) {
    if (authority.empty() || authority.find('@') != utf8::npos)
        return false;
    // Without a colon the whole text is the host and the port stays 80; "h:" means 80 too. host
    // and port are written before the digits are checked, so they mean nothing after false.
    std::size_t colon = authority.find(':');
    host = utf8(authority.substr(0, colon));
    port = 80;
    if (host.empty())
        return false;
    if (colon == utf8::npos)
        return true;
    utf8 digits(authority.substr(colon + 1));
    if (digits.empty())
        return true;
    // Five digits keep value at 99999 or less, so it cannot overflow before the range test.
    if (digits.size() > 5)
        return false;
    long value = 0;
    for (unsigned char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

// Removes "." and ".." segments, as a resolver of relative references does.
utf8 removeDotSegments(const utf8& path) {
    // A stack of the real segments: ".." pops the last one and does nothing at the root, and empty
    // segments are dropped, so "/a//b/../c" becomes "/a/c".
    std::vector<utf8> kept;
    std::size_t pos = 0;
    bool trailingSlash = false;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        utf8 segment(path.substr(pos, slash == utf8::npos ? utf8::npos : slash - pos));
        bool last = slash == utf8::npos;
        if (segment == ".") {
            trailingSlash = last;
        } else if (segment == "..") {
            if (!kept.empty())
                kept.pop_back();
            // A final ".." names a directory, so the result must end in a slash: "/a/b/.." gives
            // "/a/".
            trailingSlash = last;
        } else if (!segment.empty()) {
            kept.push_back(segment);
            trailingSlash = false;
        } else {
            trailingSlash = last && pos > 0;
        }
        if (last)
            break;
        pos = slash + 1;
    }
    utf8 result;
    for (const utf8& segment : kept)
        result += "/" + segment;
    if (result.empty() || trailingSlash)
        result += "/";
    return result;
}

// The directory part of a request path: everything up to and including its last "/".
utf8 directoryOf(const utf8& basePath) {
    // "/a/b" gives "/a/", the place a relative "c" is resolved against.
    std::size_t slash = basePath.rfind('/');
    if (slash == utf8::npos)
        return utf8("/");
    return utf8(basePath.substr(0, slash + 1));
}

void splitPathAndQuery(const utf8& pathAndQuery, utf8& path, utf8& query) {
    // Only the first "?" divides: "/a?b?c" gives path "/a" and query "b?c".
    std::size_t mark = pathAndQuery.find('?');
    path = utf8(pathAndQuery.substr(0, mark));
    query = mark == utf8::npos ? utf8() : utf8(pathAndQuery.substr(mark + 1));
}

} // namespace

bool parseStatusLine(const utf8& strippedLine, int& code, utf8& reason) {
    std::size_t first = strippedLine.find(' ');
    if (first == utf8::npos)
        return false;
    // Stripping before the second search lets several blanks stand before the code. "HTTP/1.1 200
    // OK" leaves "200 OK" here, which splits into 200 and "OK".
    utf8 rest = stringUtil::stripWhitespace(utf8(strippedLine.substr(first + 1)));
    std::size_t second = rest.find(' ');
    if (second == utf8::npos)
        return false;
    code = atoi(utf8(rest.substr(0, second)));
    reason = stringUtil::stripWhitespace(utf8(rest.substr(second + 1)));
    return true;
}

bool splitHeaderLine(const utf8& strippedLine, utf8& name, utf8& value) {
    // Splitting at the first colon leaves later ones in the value, as in "h:8000".
    std::size_t colon = strippedLine.find(':');
    if (colon == utf8::npos)
        return false;
    name = stringUtil::stripWhitespace(utf8(strippedLine.substr(0, colon)));
    value = stringUtil::stripWhitespace(utf8(strippedLine.substr(colon + 1)));
    return true;
}

bool parseChunkSize(const utf8& line, std::uint64_t& size, std::string& shown) {
    utf8 field = stringUtil::stripWhitespace(line);
    field = stringUtil::stripWhitespace(utf8(field.substr(0, field.find(';'))));
    size = 0;
    // A 64-bit size holds sixteen hexadecimal digits; with more, the shifts below would push the
    // first ones out.
    bool allHex = !field.empty() && field.size() <= 16;
    for (unsigned char c : field) {
        if (!stringUtil::isHexDigit(c)) {
            allHex = false;
            break;
        }
        size = (size << 4) | stringUtil::hexDigitValue(c);
    }
    if (!allHex) {
        shown = field.hideAsString();
        return false;
    }
    shown = stringUtil::tos(static_cast<unsigned long long>(size));
    // Nine to sixteen digits are parsed but turned down: "100000000" gives shown "4294967296" and
    // false. size is already written by then, so only true makes it usable.
    return field.size() <= maxChunkSizeDigits;
}

std::uint64_t parseContentLength(const utf8& value) {
    std::size_t i = 0;
    while (i < value.size() && stringUtil::safe_is_space(value[i]))
        ++i;
    std::uint64_t result = 0;
    // Digits are no longer added once result reaches this bound. Below it, result * 10 + 9 stays
    // under 1.16e19, less than the 1.84e19 that 64 bits hold, so no step can wrap.
    constexpr std::uint64_t saturated = UINT64_MAX / 16;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        if (result < saturated)
            result = result * 10 + (value[i] - '0');
    }
    return result;
}

redirectVerdict resolveRedirect(const utf8& location, const utf8& baseHost, int basePort,
                                const utf8& basePath, const utf8& allowedHost,
                                redirectTarget& target) {
    if (location.empty() || holdsForbiddenByte(location))
        return redirectVerdict::malformed;
    utf8 ref(location.substr(0, location.find('#')));

    // A relative reference keeps the request's host and port. One with "//" has both overwritten
    // by parseAuthority, so a missing port there means 80, not basePort.
    utf8 host = baseHost;
    int port = basePort;
    utf8 rest; // path and query of the reference
    utf8 scheme = schemeOf(ref);
    if (!scheme.empty()) {
        if (stringUtil::toLower(scheme) != "http")
            return redirectVerdict::refused;
        ref = utf8(ref.substr(scheme.size() + 1));
        if (ref.compare(0, 2, utf8("//")) != 0)
            return redirectVerdict::malformed;
    }
    if (ref.compare(0, 2, utf8("//")) == 0) {
        std::size_t end = ref.find_first_of(utf8("/?"), 2);
        if (!parseAuthority(utf8(ref.substr(2, end == utf8::npos ? utf8::npos : end - 2)), host,
                            port)) {
            return redirectVerdict::malformed;
        }
        rest = end == utf8::npos ? utf8() : utf8(ref.substr(end));
    } else {
        rest = ref;
    }

    utf8 path;
    utf8 query;
    splitPathAndQuery(rest, path, query);
    bool network = ref.compare(0, 2, utf8("//")) == 0;
    if (path.empty()) {
        // "?x" keeps the request's path; "http://host" alone means the root.
        path = network || basePath.empty() ? utf8("/") : basePath;
    } else if (path[0] != '/') {
        // With basePath "/a/b", "c/../d" becomes "/a/c/../d" here and "/a/d" after
        // removeDotSegments.
        path = directoryOf(basePath) + path;
    }
    // target is filled in before the host is compared, so it also holds the resolved address when
    // the host is refused; the earlier returns leave it untouched.
    target.path = removeDotSegments(path);
    target.query = query;
    target.host = host;
    target.port = port;
    if (stringUtil::toLower(host) != stringUtil::toLower(allowedHost)) {
        return redirectVerdict::refused;
    }
    return redirectVerdict::ok;
}

utf8 maskAuthhash(const utf8& text) {
    static const utf8 open("<authhash>");
    static const utf8 close("</authhash>");
    utf8 result;
    std::size_t pos = 0;
    for (;;) {
        std::size_t start = text.find(open, pos);
        if (start == utf8::npos)
            break;
        std::size_t inner = start + open.size();
        std::size_t end = text.find(close, inner);
        // An element that is never closed is masked to the end of the text, so a cut-off command
        // does not show its hash.
        if (end == utf8::npos)
            end = text.size();
        result += utf8(text.substr(pos, inner - pos));
        if (end > inner)
            result += "****";
        pos = end;
    }
    result += utf8(text.substr(pos));
    return result;
}

} // namespace webClientText
