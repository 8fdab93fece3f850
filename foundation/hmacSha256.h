// SHA-256 and HMAC-SHA-256 (FIPS 180-4, RFC 2104) over byte strings: what the administration
// uses to sign the links of its own pages. Pure functions; any thread.
#pragma once

#include <string>

namespace hmacSha256 {

// The 32-byte digest of the bytes.
std::string sha256(const std::string& bytes);
// The 32-byte HMAC of the message under the key.
std::string hmac(const std::string& key, const std::string& message);
// The bytes as lower-case hexadecimal.
std::string hex(const std::string& bytes);

} // namespace hmacSha256
