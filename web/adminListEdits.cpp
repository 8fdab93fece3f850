// Ban and reserved-IP list commands. A list refuses an address that is no IPv4 address (or is
// 0.0.0.0 or 255.255.255.255) and a mask above 255 by throwing; the command logs the list's
// text and sends the administrator back to the stream's page. Adding what is listed already
// changes nothing; a removal logs its line whether or not it matched. The administration
// request's list modes, which read their parameters and answer with a page or a redirect,
// close the file. Runs on the administration connection's network thread.
#include "web/adminListEdits.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "service/lists/banList.h"
#include "service/lists/ripList.h"
#include "web/adminListPages.h"
#include "web/adminRequestText.h"
#include "web/protocol_admincgi.h"

#include <exception>
#include <string>
#include <vector>

namespace {

uniString::utf8 streamPage(int streamId) {
    return "/admin.cgi?sid=" + stringUtil::tos(streamId);
}

uniString::utf8 banListLocation(int streamId) {
    return "/admin.cgi?mode=viewban&sid=" + stringUtil::tos(streamId);
}

uniString::utf8 ripListLocation(int streamId) {
    return "/admin.cgi?mode=viewrip&sid=" + stringUtil::tos(streamId);
}

// Runs one list edit: a list's refusal is logged and sends the administrator back to the
// stream's page; otherwise the list's own page follows.
template <typename Edit>
uniString::utf8 editList(int streamId, uniString::utf8 (*listLocation)(int), Edit edit) {
    try {
        edit();
    } catch (std::exception const& failure) {
        logError(failure.what());
        return streamPage(streamId);
    }
    return listLocation(streamId);
}

uniString::utf8 banLine(uniString::utf8 const& ip, int mask, unsigned long list, char const* what) {
    return uniString::utf8("[") + adminRequestText::quotedForLog(ip) + "/" + stringUtil::tos(mask) +
           " (" + stringUtil::tos(list) + ")] " + what;
}

uniString::utf8 ripLine(uniString::utf8 const& ip, unsigned long list, char const* what) {
    return uniString::utf8("[") + adminRequestText::quotedForLog(ip) + " (" +
           stringUtil::tos(list) + ")] " + what;
}

} // namespace

namespace adminListEdits {

unsigned long banListIdFor(int streamId) {
    unsigned long const id = static_cast<unsigned long>(streamId);
    bool const own =
        globalConfig.read_stream_banFile(id) && !globalConfig.stream_banFile(id).empty();
    return own ? id : 0;
}

unsigned long ripListIdFor(int streamId) {
    unsigned long const id = static_cast<unsigned long>(streamId);
    bool const own =
        globalConfig.read_stream_ripFile(id) && !globalConfig.stream_ripFile(id).empty();
    return own ? id : 0;
}

uniString::utf8 banListPage(int streamId, size_t start) {
    std::vector<banList::ban_t> entries;
    size_t const page = adminListPages::banPageEntries;
    size_t const total = banList::getRange(entries, banListIdFor(streamId), start, page);
    if (total > 0 && start >= total) {
        // Past the end: the last page.
        start = (total - 1) / page * page;
        banList::getRange(entries, banListIdFor(streamId), start, page);
    }
    std::vector<adminListPages::banEntry_t> shown;
    shown.reserve(entries.size());
    for (banList::ban_t const& entry : entries) {
        shown.push_back({entry.IP, entry.mask, entry.comment});
    }
    return adminListPages::banPage(streamId, shown, start, total);
}

uniString::utf8 ripListPage(int streamId) {
    std::vector<ripList::rip_t> entries;
    ripList::get(entries, ripListIdFor(streamId));
    std::vector<uniString::utf8> shown;
    shown.reserve(entries.size());
    for (ripList::rip_t const& entry : entries) {
        shown.push_back(entry.IP);
    }
    return adminListPages::ripPage(streamId, shown);
}

uniString::utf8 addBan(int streamId, uniString::utf8 const& ip, int mask) {
    unsigned long const list = banListIdFor(streamId);
    // A negative mask reads as a huge unsigned one, which the list refuses as above 255.
    unsigned int const listMask = static_cast<unsigned int>(mask);
    return editList(streamId, banListLocation, [&] {
        if (!banList::find(ip, listMask, list)) {
            banList::add(ip, listMask, uniString::utf8(), list);
            logInfo(banLine(ip, mask, list, "Added to ban list"));
        }
    });
}

uniString::utf8 removeBan(int streamId, uniString::utf8 const& ip, int mask) {
    unsigned long const list = banListIdFor(streamId);
    return editList(streamId, banListLocation, [&] {
        banList::remove(ip, static_cast<unsigned int>(mask), list, false);
        logInfo(banLine(ip, mask, list, "Removed from ban list"));
    });
}

uniString::utf8 refuseMask(int streamId) {
    logError("Invalid mask");
    return streamPage(streamId);
}

uniString::utf8 addRip(int streamId, uniString::utf8 const& ip) {
    unsigned long const list = ripListIdFor(streamId);
    return editList(streamId, ripListLocation, [&] {
        if (!ripList::find(ip, list)) {
            ripList::add(ip, list);
            logInfo(ripLine(ip, list, "Added to rip list"));
        }
    });
}

uniString::utf8 removeRip(int streamId, uniString::utf8 const& ip) {
    unsigned long const list = ripListIdFor(streamId);
    return editList(streamId, ripListLocation, [&] {
        ripList::remove(ip, list, false);
        logInfo(ripLine(ip, list, "Removed from rip list"));
    });
}

} // namespace adminListEdits

// The list modes ("viewban", "bandst", "banip", "unbandst", "viewrip", "ripdst", "ripip",
// "unripdst"). The mode table has checked that the parameters they need are there; a mask the
// edit forms post reads in base 10, the mask of a "bandst" link as atoi reads it (255 absent).
void protocol_admincgi::mode_viewban(int streamId, timeSliceResult& result) {
    // A long list is shown a page at a time, from the entry number "start" (0 for the first).
    int const start = queryInt("start", 0);
    sendText(adminListEdits::banListPage(streamId, start > 0 ? static_cast<size_t>(start) : 0),
             result);
}

// A mask that is no number 0 to 255 is refused like one the list refuses.
void protocol_admincgi::mode_bandst(int streamId, timeSliceResult& result) {
    uniString::utf8 const ip = queryText("bandst");
    int mask = 0;
    sendText(redirect(queryMask("banmsk", 255, mask) ? adminListEdits::addBan(streamId, ip, mask)
                                                     : adminListEdits::refuseMask(streamId)),
             result);
}

void protocol_admincgi::mode_banip(int streamId, timeSliceResult& result) {
    uniString::utf8 const ip = formAddress();
    int mask = 0;
    sendText(redirect(queryMask("banmsk", 0, mask) ? adminListEdits::addBan(streamId, ip, mask)
                                                   : adminListEdits::refuseMask(streamId)),
             result);
}

void protocol_admincgi::mode_unbandst(int streamId, timeSliceResult& result) {
    uniString::utf8 const ip = queryText("bandst");
    int mask = 0;
    sendText(redirect(queryMask("banmsk", 0, mask) ? adminListEdits::removeBan(streamId, ip, mask)
                                                   : adminListEdits::refuseMask(streamId)),
             result);
}

void protocol_admincgi::mode_viewrip(int streamId, timeSliceResult& result) {
    sendText(adminListEdits::ripListPage(streamId), result);
}

void protocol_admincgi::mode_ripdst(int streamId, timeSliceResult& result) {
    sendText(redirect(adminListEdits::addRip(streamId, queryText("ripdst"))), result);
}

void protocol_admincgi::mode_ripip(int streamId, timeSliceResult& result) {
    sendText(redirect(adminListEdits::addRip(streamId, formAddress())), result);
}

void protocol_admincgi::mode_unripdst(int streamId, timeSliceResult& result) {
    sendText(redirect(adminListEdits::removeRip(streamId, queryText("ripdst"))), result);
}
