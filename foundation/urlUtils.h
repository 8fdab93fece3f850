// URL text forms: percent escaping and unescaping, query strings parsed into name and value
// entries, and whole URLs held as parts. All text is bytes: uniString::utf8 for decoded text,
// std::string for escaped text; nothing looks at UTF-8 structure. Pure functions and plain
// values, usable from any thread; the character sets are built before main and only read.
#pragma once

#include "foundation/uniString.h"

#include <set>
#include <string>
#include <vector>

namespace urlUtils {

typedef std::set<char> charSet;

// The bytes that escapeURI leaves alone (RFC 3986 unreserved).
extern charSet const rfc3986Unreserved;
// Letters, digits and "-_.!~*'()" (RFC 2396 unreserved).
extern charSet const rfc2396Unreserved;
// The bytes of a path that are left alone.
extern charSet const pathSafeChars;
// The bytes of user info that are left alone.
extern charSet const userInfoSafeChars;
// The bytes of a query name or value that are escaped.
extern charSet const queryEscapeChars;

// A rule that turns one byte into its piece of the output.
typedef std::string (*charEscaper)(char c, charSet const& set);

std::string hexEscape(char c);
// The byte of a percent sign followed by two hexadecimal digits (either case).
char hexPairToChar(std::string const& pair);
charSet makeCharSet(std::string const& chars);
charSet charSetUnion(charSet const& a, charSet const& b);

// Copies a byte of the set, escapes every other byte.
std::string escapeUnlessSafe(char c, charSet const& set);
// Escapes a byte of the set and every control byte, copies every other byte.
std::string escapeIfListed(char c, charSet const& set);
std::string escapeWith(uniString::utf8 const& text, charSet const& set, charEscaper rule);
std::string escapeWith(std::string const& text, charSet const& set, charEscaper rule);

// Every byte outside rfc3986Unreserved as a percent escape.
std::string escapeURI(uniString::utf8 const& text);
// Lenient decoding: a broken escape stays as text; never fails.
uniString::utf8 unescapeURI(std::string const& text);
// Strict decoding that also turns "+" into a space; throws std::runtime_error on a bad escape.
std::string unescapeStrict(std::string const& text);

class urlQueryEntry {
public:
    uniString::utf8 name;
    uniString::utf8 value;

    urlQueryEntry() = default;
    urlQueryEntry(uniString::utf8 const& n, uniString::utf8 const& v) : name(n), value(v) {}

    // The escaped name, then "=" and the escaped value when the value is not empty.
    std::string toString() const;
};

// One decoded name=value piece of a query string.
urlQueryEntry parseQueryEntry(std::string const& piece);

class urlQuery {
public:
    // In the order they were added; a name may repeat, a name may be empty.
    std::vector<urlQueryEntry> entries;

    void clear() { entries.clear(); }
    bool empty() const { return entries.empty(); }
    // Replaces the entries by those of an "&"-separated query string.
    void parseString(std::string const& text);
    std::string toString() const;
};

class urlAuthority {
public:
    uniString::utf8 host;
    std::string port; // decimal text; empty when none
    uniString::utf8 userInfo;

    urlAuthority() = default;
    urlAuthority(uniString::utf8 const& h, std::string const& p, uniString::utf8 const& u)
        : host(h), port(p), userInfo(u) {}

    uniString::utf8 const& getHost() const { return host; }
    std::string const& getPort() const { return port; }
    std::string toString() const;
};

class urlBuilder {
public:
    urlBuilder(std::string const& scheme, urlAuthority const& authority,
               uniString::utf8 const& path, urlQuery const& query)
        : m_scheme(scheme), m_authority(authority), m_path(path), m_query(query) {}
    // An "http" URL without user info and query.
    urlBuilder(uniString::utf8 const& host, std::string const& port, uniString::utf8 const& path)
        : m_scheme("http"), m_authority(host, port, uniString::utf8()), m_path(path) {}

    std::string const& getScheme() const { return m_scheme; }
    uniString::utf8 const& getHost() const { return m_authority.getHost(); }
    std::string const& getPort() const { return m_authority.getPort(); }
    uniString::utf8 getPath() const { return m_path; }
    void setPath(uniString::utf8 const& path) { m_path = path; }

    // The request target: the escaped path, then "?" and the query when it has entries.
    std::string pathAndQuery() const;
    std::string toString() const;

private:
    std::string m_scheme;
    urlAuthority m_authority;
    uniString::utf8 m_path;
    urlQuery m_query;
};

} // namespace urlUtils
