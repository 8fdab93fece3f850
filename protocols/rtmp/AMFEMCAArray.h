// AMFEMCAArray: an AMF0 ECMA array: a 4-byte count, which is skipped on reading and written as
// 0, then properties up to the end marker like an object. Pure; belongs to one connection's
// network thread.
#pragma once

#include "protocols/rtmp/AMFPropertyMap.h"

class AMFEMCAArray : public AMFPropertyMap {
public:
    // Reads the count and the properties that follow an ECMA array marker; depth is the nesting
    // level of the properties' values.
    void decode(const unsigned char*& cursor, int& remaining, int encoding,
                const uniString::utf8& prefix, int depth = 1);
    void serialize(std::vector<unsigned char>& out, int encoding,
                   const uniString::utf8& prefix) const;
};
