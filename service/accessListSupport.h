// Helpers shared by the ban list and the reserved-IP list: the address text rule and the
// replacement of a list file. Stateless; called under the calling list's own lock.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <string>

namespace accessListSupport {

// A dotted IPv4 address as inet_pton reads it (four decimal parts, no leading zeros), neither
// 0.0.0.0 nor 255.255.255.255. On true, hostOrder holds the address in host byte order and
// canonical its dotted text as inet_ntop writes it.
bool parseAddress(const uniString::utf8& text, uint32_t& hostOrder, uniString::utf8& canonical);

// The texts of the errors replaceFile throws (tagged_error).
struct fileErrors_t {
    std::string open;    // the temporary file cannot be made
    std::string write;   // a short write
    std::string replace; // the rename or the deletion failed; the reason is appended
};

// Writes bytes to path through the temporary file "<path>.tmp" and a rename, so that a failure
// leaves the old file as it was; the new file keeps the old one's permissions. Empty bytes
// delete path instead (a missing file is fine).
void replaceFile(const std::string& path, const std::string& bytes, const fileErrors_t& errors);

// One line of a list file as the lists read it: a line beginning with the UTF-8 byte-order
// mark loses it, then leading and trailing white space go.
std::string cleanLine(const char* line);

} // namespace accessListSupport
