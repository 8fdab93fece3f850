// The ban and reserved-IP list commands of the administration interface: which list a
// stream's administration works on, the two list pages filled from the lists, and the
// additions and removals with their log lines. The lists change in memory only; their files
// are written at shutdown. Each function runs on the administration connection's network
// thread and locks nothing itself (every list call locks the list inside).
#pragma once

#include "foundation/uniString.h"

#include <cstddef>

namespace adminListEdits {

// The list id a stream's administration uses: the stream's own when it names its own list
// file (streambanfile / streamripfile set and not empty), else 0, the server-wide list.
unsigned long banListIdFor(int streamId);
unsigned long ripListIdFor(int streamId);

// The complete HTTP answers of the list pages; the ban page shows at most
// adminListPages::banPageEntries entries from the entry number start (0 for the first).
uniString::utf8 banListPage(int streamId, size_t start = 0);
uniString::utf8 ripListPage(int streamId);

// Each edit returns the location the administrator is sent to next: the list page after the
// edit, or the stream's administration page when the list refused the address or mask.
uniString::utf8 addBan(int streamId, uniString::utf8 const& ip, int mask);
uniString::utf8 removeBan(int streamId, uniString::utf8 const& ip, int mask);
uniString::utf8 addRip(int streamId, uniString::utf8 const& ip);
uniString::utf8 removeRip(int streamId, uniString::utf8 const& ip);

// A mask that is no number 0 to 255: the list's "Invalid mask" refusal, logged, and the
// stream's page to go to.
uniString::utf8 refuseMask(int streamId);

} // namespace adminListEdits
