// Fuzz target: URL unescaping and escaping and the query string reader.
#include "foundation/urlUtils.h"

#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uniString::utf8 plain = urlUtils::unescapeURI(text);
    urlUtils::escapeURI(plain);
    try {
        urlUtils::unescapeStrict(text);
    } catch (const std::runtime_error&) {
        // an incomplete escape, refused by the strict form
    }
    urlUtils::parseQueryEntry(text);
    urlUtils::urlQuery query;
    query.parseString(text);
    query.toString();
    return 0;
}
