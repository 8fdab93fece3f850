// Stream resolution from a request path or an RTMP play name. Pure; any thread.
#include "protocols/streamPath.h"

#include "foundation/stringUtil.h"

#include <climits>
#include <string>

// Turns the text a player sends into a stream number, by one route for request paths and another
// for RTMP play names. Both compare with the configured paths and read a decimal number, but in
// opposite order of effect: here a configured path overrides the number, and so does the early
// return in streamFromPlayName. For RTMP, rtmpPlayName picks the text that streamFromPlayName can
// then resolve. The helpers between them only cut strings and keep no state.
streamPathMatch_t streamFromPath(const uniString::utf8& path,
                                 const config::streamConfigs_t& streams) {
    static const uniString::utf8 marker("/stream/");
    streamPathMatch_t match;
    // The marker counts wherever it first appears, so "/live/stream/3" names stream 3 just as
    // "/stream/3" does.
    const size_t at = path.find(marker);
    if (at != uniString::utf8::npos) {
        // Read as atoi reads: leading digits after an optional sign; none gives 0. A number
        // beyond int names no stream (0) rather than wrapping into another one.
        long long number = 0;
        stringUtil::readLeadingNumber(uniString::utf8(path.substr(at + marker.size())), INT_MIN,
                                      INT_MAX, number);
        match.streamID = static_cast<uint32_t>(static_cast<int>(number));
        match.namedExplicitly = true;
    }
    for (const auto& entry : streams) {
        // Runs after the number was read and replaces it: if stream 2 is configured with the path
        // "/stream/5", that path gives 2, with namedExplicitly still true. The whole path must be
        // equal.
        if (entry.second.path == path) {
            match.streamID = static_cast<uint32_t>(entry.first);
            break;
        }
    }
    return match;
}

namespace {

// Takes off one slash at most: "//live" becomes "/live".
uniString::utf8 withoutLeadingSlash(const uniString::utf8& text) {
    return !text.empty() && text[0] == '/' ? uniString::utf8(text.substr(1)) : text;
}

// A name of digits alone, within int; 0 for anything else.
uint32_t streamNumber(const uniString::utf8& name) {
    constexpr uint32_t largest = INT_MAX;
    uint64_t number = 0;
    for (const unsigned char c : name) {
        if (c < '0' || c > '9') {
            return 0;
        }
        number = number * 10 + (c - '0');
        // Checked after each digit, so the next multiplication starts from at most 2147483647 and
        // cannot overflow 64 bits however long the name is. 2147483647 is accepted, 2147483648
        // gives 0.
        if (number > largest) {
            return 0;
        }
    }
    return static_cast<uint32_t>(number);
}

uniString::utf8 withoutQuery(const uniString::utf8& text) {
    const size_t query = text.find('?');
    return query == uniString::utf8::npos ? text : uniString::utf8(text.substr(0, query));
}

uniString::utf8 withoutEndSlashes(const uniString::utf8& text) {
    const size_t first = text.find_first_not_of('/');
    // Text made of slashes alone has no first or last other character to cut between, so it counts
    // as empty. Otherwise "/a/b/" gives "a/b"; inner slashes stay.
    if (first == uniString::utf8::npos) {
        return uniString::utf8();
    }
    return uniString::utf8(text.substr(first, text.find_last_not_of('/') + 1 - first));
}

// The path of rtmp://host[:port]/path, empty when it has none.
uniString::utf8 urlPath(const uniString::utf8& url) {
    const size_t scheme = url.find(uniString::utf8("://"));
    const size_t hostAt = scheme == uniString::utf8::npos ? 0 : scheme + 3;
    const size_t path = url.find('/', hostAt);
    return path == uniString::utf8::npos ? uniString::utf8() : uniString::utf8(url.substr(path));
}

} // namespace

uniString::utf8 rtmpPlayName(const uniString::utf8& playName, const uniString::utf8& application,
                             const uniString::utf8& tcUrl) {
    const uniString::utf8 name = withoutQuery(playName);
    if (!name.empty()) {
        return name;
    }
    // The query goes first: "/two/?k=1" becomes "/two/" and then "two". In the other order the
    // slash before the "?" would remain.
    const uniString::utf8 app = withoutEndSlashes(withoutQuery(application));
    return !app.empty() ? app : withoutEndSlashes(withoutQuery(urlPath(tcUrl)));
}

uint32_t streamFromPlayName(const uniString::utf8& playName,
                            const config::streamConfigs_t& streams) {
    const uniString::utf8 name = withoutQuery(playName);
    if (name.empty()) {
        return 1;
    }
    const uniString::utf8 bare = withoutLeadingSlash(name);
    for (const auto& entry : streams) {
        const uniString::utf8& path = entry.second.path;
        // Without the check for an empty path, the name "/" would match a stream that has no path
        // configured, since both are empty once bare.
        if (!path.empty() && withoutLeadingSlash(path) == bare) {
            return static_cast<uint32_t>(entry.first);
        }
    }
    // Reads the name with its slash still on: "2" gives stream 2, while "/2" gives 0 unless a
    // configured path matched above.
    return streamNumber(name);
}
