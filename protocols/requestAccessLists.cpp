// The access lists of a request and the look-ups over all of them. Any thread; the ban and
// reserved-IP lists take their own locks.
#include "protocols/requestAccessLists.h"

#include "foundation/stringUtil.h"
#include "service/lists/banList.h"
#include "service/lists/ripList.h"

namespace {

// Count starts at 1 with list 0 in place, so adding 0 changes nothing. There is no bounds check:
// maxLists leaves room for the two additions requestAccessLists makes at most.
void addList(requestAccessLists_t& lists, unsigned long list) {
    for (size_t i = 0; i < lists.count; ++i) {
        if (lists.lists[i] == list) {
            return;
        }
    }
    lists.lists[lists.count++] = list;
}

// Stops at the first list that matches, beginning with the server-wide one.
template <typename F> bool inAnyList(const requestAccessLists_t& lists, F found) {
    for (size_t i = 0; i < lists.count; ++i) {
        if (found(lists.lists[i])) {
            return true;
        }
    }
    return false;
}

} // namespace

requestAccessLists_t requestAccessLists(const HTTPRequestInfo& request, unsigned long pathStream) {
    requestAccessLists_t lists;
    const int sid = mapGet<int>(request.queryParams, uniString::utf8("sid"), 0);
    // A missing sid reads as 0, and testing before the cast keeps a negative one from becoming a
    // huge list number. With sid 2 and path stream 5 the lists are 0, 2, 5; with both 5 they are
    // 0, 5.
    if (sid >= 1) {
        addList(lists, static_cast<unsigned long>(sid));
    }
    if (pathStream != 0) {
        addList(lists, pathStream);
    }
    return lists;
}

bool bannedInAnyList(const uniString::utf8& address, const requestAccessLists_t& lists) {
    return inAnyList(lists, [&](unsigned long list) { return banList::find(address, list); });
}

bool reservedInAnyList(const uniString::utf8& address, const requestAccessLists_t& lists) {
    return inAnyList(lists, [&](unsigned long list) { return ripList::find(address, list); });
}
