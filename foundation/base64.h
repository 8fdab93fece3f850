// Base64 (RFC 4648 alphabet, "=" padding, no line breaks), used for HTTP Basic credentials.
// Stateless; any thread.
#pragma once

#include <cstdint>

namespace base64 {

inline char const* alphabet() {
    return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Encodes the bytes of a range. Only the low bits of the accumulator matter, so it may wrap.
template <typename R, typename I> R encode(I first, I last) {
    R result;
    std::uint32_t accumulator = 0;
    unsigned bits = 0;
    for (; first != last; ++first) {
        accumulator = (accumulator << 8) | static_cast<unsigned char>(*first);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            result.push_back(alphabet()[(accumulator >> bits) & 0x3F]);
        }
    }
    if (bits == 4) {
        result.push_back(alphabet()[(accumulator & 0xF) << 2]);
        result.push_back('=');
    } else if (bits == 2) {
        result.push_back(alphabet()[(accumulator & 0x3) << 4]);
        result.push_back('=');
        result.push_back('=');
    }
    return result;
}

template <typename R, typename S> R encode(S const& text) {
    return encode<R>(text.begin(), text.end());
}

} // namespace base64
