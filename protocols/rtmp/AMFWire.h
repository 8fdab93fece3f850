// The byte-level pieces the AMF classes share: big-endian 16-bit lengths and the length-prefixed
// strings of values and property names. Pure.
#pragma once

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "foundation/uniString.h"

#include <stdexcept>
#include <vector>

namespace AMFWire {

// The longest string a 16-bit length field can announce.
constexpr size_t maxShortStringLength = 0xFFFF;

inline int readBE16(const unsigned char* at) {
    return (at[0] << 8) | at[1];
}

// The 16-bit big-endian length and the bytes. A string too long for the length field fails
// with the prefix and " Could not serialize AMF <what> of <n> bytes (at most 65535)".
inline void appendShortString(std::vector<unsigned char>& out, const uniString::utf8& bytes,
                              const uniString::utf8& prefix, const char* what) {
    if (bytes.size() > maxShortStringLength) {
        throwEx<std::runtime_error>(prefix + " Could not serialize AMF " + what + " of " +
                                    stringUtil::tos(bytes.size()) + " bytes (at most 65535)");
    }
    out.push_back(static_cast<unsigned char>(bytes.size() >> 8));
    out.push_back(static_cast<unsigned char>(bytes.size() & 0xFF));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace AMFWire
