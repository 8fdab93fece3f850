// Fuzz target: one administration request, parsed from the input like the front door parses it
// and then run by the administration object over a socket pair. Input: the request line, a
// line feed, then header lines. The administrator password is "ap" ("pass=ap" authenticates)
// and the source password "pw"; the lists, streams and passwords are set afresh for each input.
#include "config/config.h"
#include "foundation/stringUtil.h"
#include "fuzz/fuzzSupport.h"
#include "protocols/headerLine.h"
#include "service/lists/banList.h"
#include "service/lists/ripList.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"
#include "web/httpRequestParsing.h"
#include "web/protocol_admincgi.h"

#include <memory>
#include <stdexcept>

namespace {

void freshConfiguration() {
    globalConfig.setOption("password", "pw");
    globalConfig.setOption("adminpassword", "ap");
    globalConfig.setOption("logfile", "/dev/null");
    globalConfig.checkPasswords(globalConfig.getStreamConfigs());
}

HTTPRequestInfo requestOf(const fuzzSupport::cut_t& input) {
    HTTPRequestInfo request;
    try {
        httpRequestParsing::parseRequestLine(stringUtil::stripWhitespace(input.first), "[F]",
                                             request);
    } catch (const std::runtime_error&) {
        request.path = "/admin.cgi";
    }
    size_t from = 0;
    while (from < input.rest.size()) {
        size_t end = input.rest.find('\n', from);
        if (end == std::string::npos) {
            end = input.rest.size();
        }
        uniString::utf8 name;
        uniString::utf8 value;
        if (headerLine::split(
                stringUtil::stripWhitespace(uniString::utf8(input.rest.substr(from, end - from))),
                name, value)) {
            request.headers[stringUtil::toLower(name)] = value;
        }
        from = end + 1;
    }
    return request;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    freshConfiguration();
    const HTTPRequestInfo request = requestOf(fuzzSupport::firstLineAndRest(data, size));
    fuzzSupport::socketPair pair;
    {
        auto admin = std::make_unique<protocol_admincgi>(pair.object, "127.0.0.1", "127.0.0.1",
                                                         4000, request);
        fuzzSupport::drive(*admin, pair, 300);
    }
    banList::resetForTesting();
    ripList::resetForTesting();
    stats::resetForTesting();
    streamData::killAllStreams();
    return 0;
}
