// The ban list and reserved-IP list pages of the administration interface, with their entry
// forms and removal links, and the administrator navigation they share with the log view.
// Pure text builders over copies of the list entries; any network thread, no locks.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <vector>

namespace adminListPages {

// One ban entry as the page shows it.
struct banEntry_t {
    uniString::utf8 ip;
    unsigned int mask = 255; // applied to the last octet: 255 one address, 0 the whole /24
    uniString::utf8 comment;
};

// Which navigation targets a page uses: the ban page's ("admin.cgi?sid=N&mode=...") or the
// reserved-IP and log pages' ("admin.cgi?mode=...&sid=N").
enum class navigationStyle { banPage, ripPage };

// The six navigation cells with their separators, followed by "</tr>".
uniString::utf8 adminNavigation(int streamId, navigationStyle style);

// How many entries one ban page shows at most.
constexpr size_t banPageEntries = 1000;

// The complete HTTP answers of the two list pages for stream streamId. The ban page shows the
// entries from the entry number start (0 for the first) of a list of total entries; when the list
// is longer than one page it says which entries it shows and links the pages before and after.
uniString::utf8 banPage(int streamId, std::vector<banEntry_t> const& entries, size_t start,
                        size_t total);
// The page of a whole list.
uniString::utf8 banPage(int streamId, std::vector<banEntry_t> const& entries);
uniString::utf8 ripPage(int streamId, std::vector<uniString::utf8> const& addresses);

} // namespace adminListPages
