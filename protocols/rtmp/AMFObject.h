// AMFObject: an anonymous AMF0 object, its properties read and written up to the end marker.
// Pure; belongs to one connection's network thread.
#pragma once

#include "protocols/rtmp/AMFPropertyMap.h"

class AMFObject : public AMFPropertyMap {
public:
    // Reads the properties that follow an object marker (see AMFPropertyMap::decodeProperties);
    // depth is the nesting level of the properties' values.
    void decode(const unsigned char*& cursor, int& remaining, int encoding,
                const uniString::utf8& prefix, int depth = 1);
    void serialize(std::vector<unsigned char>& out, int encoding,
                   const uniString::utf8& prefix) const;
    // The property's value, or null when there is none.
    const AMFVal* getProperty(const uniString::utf8& name) const;
};
