// Fuzz target: the file-name pattern matcher. Input: the pattern, a line feed, then the title.
#include "fuzz/fuzzSupport.h"
#include "metadata/filenameMetadata.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzSupport::cut_t input = fuzzSupport::firstLineAndRest(data, size);
    filenameMetadata matcher;
    try {
        matcher.setPattern(uniString::utf8(input.first));
        matcher.parse(uniString::utf8(input.rest));
        matcher.getTokens();
        matcher.countTokens();
    } catch (const std::exception&) {
        // a pattern or a title that does not fit
    }
    return 0;
}
