// Which ban and reserved-IP lists a listener or page request is looked up in: the server-wide
// list 0, the list of the request's sid (when it is 1 or more) and, for a stream request, the
// list of the stream its path resolves to. An address in any of them counts as banned (or
// reserved), so a listener kept out of a stream cannot get back in by naming the stream another
// way. The front door and the v1 listener both decide with these lists. Pure over the lists'
// own look-ups (which lock inside); any thread.
#pragma once

#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"

#include <cstddef>

struct requestAccessLists_t {
    static constexpr size_t maxLists = 3;
    unsigned long lists[maxLists] = {0, 0, 0};
    size_t count = 1; // list 0 is always looked up
};

// pathStream is the stream a stream request's path resolves to; 0 for a page request.
requestAccessLists_t requestAccessLists(const HTTPRequestInfo& request, unsigned long pathStream);

bool bannedInAnyList(const uniString::utf8& address, const requestAccessLists_t& lists);
bool reservedInAnyList(const uniString::utf8& address, const requestAccessLists_t& lists);
