// Stream resolution from a request path. Pure; any thread.
#include "protocols/streamPath.h"

#include "foundation/stringUtil.h"

#include <climits>
#include <string>

streamPathMatch_t streamFromPath(const uniString::utf8& path,
                                 const config::streamConfigs_t& streams) {
    static const uniString::utf8 marker("/stream/");
    streamPathMatch_t match;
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
        if (entry.second.path == path) {
            match.streamID = static_cast<uint32_t>(entry.first);
            break;
        }
    }
    return match;
}
