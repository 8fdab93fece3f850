// Stream resolution from a request path. Pure; any thread.
#include "protocols/streamPath.h"

#include <cstdlib>
#include <string>

streamPathMatch_t streamFromPath(const uniString::utf8& path,
                                 const config::streamConfigs_t& streams) {
    static const uniString::utf8 marker("/stream/");
    streamPathMatch_t match;
    const size_t at = path.find(marker);
    if (at != uniString::utf8::npos) {
        // Read as atoi reads: leading digits after an optional sign; none gives 0.
        const std::string rest(path.begin() + at + marker.size(), path.end());
        match.streamID = static_cast<uint32_t>(std::atoi(rest.c_str()));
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
