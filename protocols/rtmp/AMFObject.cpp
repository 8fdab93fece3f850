// AMF0 anonymous objects: their decoding texts and framing. Pure; one connection's network
// thread.
#include "protocols/rtmp/AMFObject.h"

#include "protocols/rtmp/AMFVal.h"

// Puts the error texts of anonymous objects on top of the shared property code, which does the
// reading and writing. No bytes stand between the object marker, handled by AMFVal, and the first
// property, so the cursor goes on unchanged.
void AMFObject::decode(const unsigned char*& cursor, int& remaining, int encoding,
                       const uniString::utf8& prefix, int depth) {
    static const decodeTexts_t texts{" Insufficient data for AMF0 object marker.",
                                     " AMF0 object has null string keyed property",
                                     " Insufficient data for AMF0 object marker.",
                                     " Insufficient data for AMF0 object property key."};
    decodeProperties(cursor, remaining, encoding, prefix, depth, texts);
}

void AMFObject::serialize(std::vector<unsigned char>& out, int encoding,
                          const uniString::utf8& prefix) const {
    serializeProperties(out, encoding, prefix);
}

const AMFVal* AMFObject::getProperty(const uniString::utf8& name) const {
    // Unlike operator[], find adds no entry for an absent name. The map still owns the value
    // behind the returned pointer.
    const auto found = properties().find(name);
    return found == properties().end() ? nullptr : found->second.get();
}
