// Fuzz target: an HTTP request line and header lines as the front door splits them, with the
// log forms of what a peer sent. Input: the request line, a line feed, then header lines.
#include "foundation/stringUtil.h"
#include "fuzz/fuzzSupport.h"
#include "protocols/headerLine.h"
#include "web/httpRequestParsing.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzSupport::cut_t input = fuzzSupport::firstLineAndRest(data, size);
    HTTPRequestInfo request;
    try {
        httpRequestParsing::parseRequestLine(stringUtil::stripWhitespace(input.first), "[F]",
                                             request);
        headerLine::redactedForLog(request.path);
    } catch (const std::runtime_error&) {
        // a badly formed request line is refused
    }
    size_t from = 0;
    while (from <= input.rest.size()) {
        size_t end = input.rest.find('\n', from);
        if (end == std::string::npos) {
            end = input.rest.size();
        }
        const uniString::utf8 line(input.rest.substr(from, end - from));
        uniString::utf8 name;
        uniString::utf8 value;
        if (headerLine::split(stringUtil::stripWhitespace(line), name, value)) {
            headerLine::valueForLog(stringUtil::toLower(name), value);
            headerLine::withoutControlBytes(value);
        }
        headerLine::lineForLog(line);
        from = end + 1;
    }
    return 0;
}
