// Fuzz target: the metadata conversions between the Quillon 3901 and 3902 documents and the v1
// title, and a title read with a file-name pattern. Input: a first line (the pattern for the
// title conversions), then the document or title.
#include "fuzz/fuzzSupport.h"
#include "metadata/metadataConversion.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzSupport::cut_t input = fuzzSupport::firstLineAndRest(data, size);
    const uniString::utf8 pattern(input.first);
    const uniString::utf8 text(input.rest);
    try {
        getQuilExtensionTitles(text);
        getQuilEncoder(text);
        getQuilSoonTitle(text);
        quil3902ToTitle(text);
        quil3902ToKx1Metadata(text);
        quil3902To3901(text);
    } catch (const std::exception&) {
        // not a 3902 document
    }
    try {
        quil3901ToKx1Metadata(text);
        quil3901To3902(text);
    } catch (const std::exception&) {
        // not a 3901 document
    }
    try {
        kx1TitleTo3901(text, pattern);
        kx1TitleTo3902(text, pattern);
    } catch (const std::exception&) {
        // a title the pattern cannot read
    }
    return 0;
}
