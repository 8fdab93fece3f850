// AMF0 ECMA arrays: the count before the properties (skipped when read, written as 0) and their
// decoding texts. Pure; one connection's network thread.
#include "protocols/rtmp/AMFEMCAArray.h"

#include "foundation/throwEx.h"
#include "protocols/rtmp/AMFVal.h"

#include <stdexcept>

namespace {
// The count field and the shortest property list, the end marker alone.
constexpr int countSize = 4;
constexpr int smallestArraySize = countSize + 3;
} // namespace

void AMFEMCAArray::decode(const unsigned char*& cursor, int& remaining, int encoding,
                          const uniString::utf8& prefix, int depth) {
    static const decodeTexts_t texts{" Insufficient data for ECMA array type.",
                                     " AMF0 ECMA array type has null string keyed property",
                                     " Insufficient data for AMF0 ECMA array type.",
                                     " Insufficient data for AMF0 ECMA array type property key."};
    if (remaining < smallestArraySize) {
        throwEx<std::runtime_error>(prefix + " Insufficient data for AMF0 ECMA array type.");
    }
    // Only the end marker ends the array; the count is not trusted.
    const unsigned char* at = cursor + countSize;
    int left = remaining - countSize;
    decodeProperties(at, left, encoding, prefix, depth, texts);
    cursor = at;
    remaining = left;
}

void AMFEMCAArray::serialize(std::vector<unsigned char>& out, int encoding,
                             const uniString::utf8& prefix) const {
    out.insert(out.end(), countSize, 0x00);
    serializeProperties(out, encoding, prefix);
}
