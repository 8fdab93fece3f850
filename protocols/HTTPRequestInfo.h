// HTTPRequestInfo: one parsed HTTP request as the front door read it (request line, query and
// header fields). A plain value: the front door fills its own copy on its network thread and
// hands the listener and administration objects a copy of their own. It lives with the listener
// protocols, which take one from the front door above them; it depends on the foundation only.
#pragma once

#include "foundation/uniString.h"

#include <map>
#include <string>

struct HTTPRequestInfo {
    typedef std::map<uniString::utf8, uniString::utf8> fieldMap_t;

    std::string method;      // first word of the request line, as received
    uniString::utf8 path;    // second word up to its first "?", percent-decoded
    std::string rawProtocol; // third word as received ("HTTP/1.1")
    std::string protocol;    // third word before its first "/"
    std::string version;     // third word after its first "/"; may be empty
    fieldMap_t queryParams;  // names and values percent-decoded
    fieldMap_t headers;      // names lower-cased; names and values trimmed

    // The value of the header field of that (lower-case) name; empty when it is absent.
    uniString::utf8 header(const char* name) const {
        const auto found = headers.find(uniString::utf8(name));
        return found == headers.end() ? uniString::utf8() : found->second;
    }
};
