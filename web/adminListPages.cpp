// The ban and reserved-IP list pages. Entry addresses come from the list files and from
// administrators, so they are escaped where they are shown and percent-encoded where they go
// into a removal link's query. Pure text builders; any network thread.
#include "web/adminListPages.h"

#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"
#include "foundation/xmlEscape.h"
#include "web/pageParts.h"

#include <string>

namespace {

// The no-cache and past-date headers keep a browser from showing a stored copy of the list. That
// matters because every accepted edit redirects back to the list page, where the change has to be
// visible.
constexpr char metaBlock[] =
    "<meta http-equiv=\"Content-Language\" content=\"en-us\"><meta http-equiv=\"Content-Type\" "
    "content=\"text/html; charset=UTF-8\"><meta http-equiv=\"Pragma\" content=\"no-cache\"><meta "
    "http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">";

// Follows the navigation row, whose own "</tr>" closes the row.
constexpr char entriesStart[] =
    "</table></td></tr></table><table width=\"100%\" border=\"0\" cellpadding=\"0\" "
    "cellspacing=\"0\"><tr><td valign=\"top\" width=\"30%\"><font class=\"default\">";

constexpr char pageEnd[] = "</font></body></html>";

// The two ban forms are cut into three pieces at the places where the stream id belongs, once in
// the hidden sid field of each form. This piece ends inside an open value attribute and the next
// one begins with the closing quote, so nothing but the id may go between them. A browser treats
// the form method "url" as GET, so the fields arrive as the query parameters chooseAction reads.
constexpr char banFormStart[] =
    "</td><td valign=\"top\"><br><table class=\"ent\" border=\"1\" cellspacing=\"0\" cellpadd"
    "ing=\"3\" align=\"right\"><tr><td class=\"inp\"><font class=\"st\">Ban a Single IP</font"
    "></td></tr><form method=\"url\" action=\"/admin.cgi\"><tr><td><table cellspacing=\"0\" c"
    "ellpadding=\"3\" border=\"0\"><tr><td align=\"center\"><font class=\"default\">Type in t"
    "he IP address:<br><i>(example 127.0.0.1)</i></font></td></tr><tr><td align=\"center\"><f"
    "ont class=\"default\"><input name=\"mode\" value=\"banip\" type=\"hidden\"><input name="
    "\"sid\" value=\"";
// The single-host form sends banmsk 255 as a hidden field. The banip mode needs ip1 to ip4 and
// banmsk all present and not empty, otherwise the request becomes an invalid resource, so neither
// form may drop one of them.
constexpr char banFormMiddle[] =
    "\" type=\"hidden\"><input name=\"ip1\" size=\"3\" maxlength=\"3\">.<input name=\"ip2\" s"
    "ize=\"3\" maxlength=\"3\">.<input name=\"ip3\" size=\"3\" maxlength=\"3\">.<input name="
    "\"ip4\" size=\"3\" maxlength=\"3\">.<input type=\"hidden\" name=\"banmsk\" value=\"255\""
    "></font></td></tr><tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\""
    "Ban Single Host\">&nbsp;<input Value=\"Clear\" type=\"Reset\"></td></tr></table></td></t"
    "r></form></table></td><td>&nbsp;&nbsp;</td><td valign=\"top\"><br><table class=\"ent\" b"
    "order=\"1\" cellspacing=\"0\" cellpadding=\"3\" align=\"left\"><tr><td class=\"inp\"><fo"
    "nt class=\"st\">Ban an Entire Subnet</font></td></tr><form method=\"url\" action=\"/admi"
    "n.cgi\"><tr><td><table cellspacing=\"0\" cellpadding=\"3\" border=\"0\"><tr><td align=\""
    "center\"><font class=\"default\">Type in the Subnet:<br><i>(example 255.255.255)</i></fo"
    "nt></td></tr><tr><td align=\"center\"><font class=\"default\"><input name=\"mode\" value"
    "=\"banip\" type=\"hidden\"><input name=\"sid\" value=\"";
// The subnet form asks for three numbers and supplies the rest hidden, ip4 as 0 and banmsk as 0.
// Typing 10, 1 and 2 sends ip1=10, ip2=1, ip3=2, ip4=0 and banmsk=0, and banItem labels an entry
// with mask 0 as a subnet.
constexpr char banFormEnd[] =
    "\" type=\"hidden\"><input name=\"ip1\" size=\"1\" maxlength=\"3\">.<input name=\"ip2\" s"
    "ize=\"1\" maxlength=\"3\">.<input name=\"ip3\" size=\"1\" maxlength=\"3\">.0-255<input n"
    "ame=\"ip4\" value=\"0\" type=\"hidden\"><input type=\"hidden\" name=\"banmsk\" value=\"0"
    "\"></font></td></tr><tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value="
    "\"Ban Whole Subnet\">&nbsp;<input Value=\"Clear\" type=\"Reset\"></td></tr></table></td>"
    "</tr></table></td></tr></form></table>";
// Split like the ban forms, but with a single form and so a single place for the stream id. The
// ripip mode takes the four address parts and no mask.
constexpr char ripFormStart[] =
    "</td><td valign=\"top\"><br><table class=\"ent\" border=\"1\" cellspacing=\"0\" cellpadd"
    "ing=\"3\" align=\"center\"><tr><td class=\"inp\"><font class=\"st\">Reserve space for an"
    " IP</font></td></tr><form method=\"url\" action=\"/admin.cgi\"><tr><td><table cellspacin"
    "g=\"0\" cellpadding=\"3\" border=\"0\"><tr><td align=\"center\"><font class=\"default\">"
    "Type in the IP address<br><i>(example 127.0.0.1)</i></font></td></tr><tr><td align=\"cen"
    "ter\"><font class=\"default\"><input name=\"mode\" value=\"ripip\" type=\"hidden\"><inpu"
    "t name=\"sid\" value=\"";
constexpr char ripFormEnd[] =
    "\" type=\"hidden\"><input name=\"ip1\" size=\"3\" maxlength=\"3\">.<input name=\"ip2\" s"
    "ize=\"3\" maxlength=\"3\">.<input name=\"ip3\" size=\"3\" maxlength=\"3\">.<input name="
    "\"ip4\" size=\"3\" maxlength=\"3\">.</font></td></tr><tr><td colspan=\"2\" align=\"cente"
    "r\"><input type=\"submit\" value=\"Reserve IP\">&nbsp;<input Value=\"Clear\" type=\"Rese"
    "t\"></td></tr></table></td></tr></table></td></tr></form></table>";

// Everything of a list page up to and including the navigation row.
uniString::utf8 listHead(int streamId, bool banPage) {
    uniString::utf8 head(metaBlock);
    head += "<html><head><title>Larkspan Administrator</title><link href=\"index.css\" "
            "rel=\"stylesheet\" type=\"text/css\"></head><body";
    // Only the ban page gives its body this class; the tag stays open until the margin attributes
    // below close it.
    if (banPage) {
        head += " class=\"bd\"";
    }
    head += " topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginwidth=\"0\"><font "
            "class=\"default\"><table width=\"100%\" border=\"0\" cellpadding=\"0\" "
            "cellspacing=\"0\"><tr><td height=\"50\"><font class=\"logo\">&nbsp;";
    head += banPage ? "Larkspan Ban List" : "Larkspan Reserved IP List";
    head += "</font></td></tr><tr><td height=\"14\" align=\"right\"><font class=\"ltv\"><a "
            "id=\"ltv\" href=\"";
    head += webAddresses::productWebSite;
    // The leading quote closes the href begun above. The text ends with a table row just opened,
    // which the navigation must fill and close, so nothing can be inserted between the two.
    head += uniString::utf8("\">Larkspan Server Version ") + pageParts::versionText() +
            "/mac</a>&nbsp;</font></td></tr><tr><td class=\"thr\" align=\"center\"><table "
            "width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr>";
    uniString::utf8 const navigation = adminListPages::adminNavigation(
        streamId, banPage ? adminListPages::navigationStyle::banPage
                          : adminListPages::navigationStyle::ripPage);
    return head + navigation;
}

uniString::utf8 banItem(int streamId, adminListPages::banEntry_t const& entry) {
    return uniString::utf8("<li><b>") + escapeXML(entry.ip) + "</b> : <b>" +
           escapeXML(entry.comment) + "</b> - " + (entry.mask == 255 ? "single ip" : "subnet") +
           " ban - <a href=\"/admin.cgi?mode=unbandst&bandst=" + urlUtils::escapeURI(entry.ip) +
           "&banmsk=" + stringUtil::tos(entry.mask) + "&sid=" + stringUtil::tos(streamId) +
           "\">unban</a>";
}

// The address alone identifies a reserved entry, so the link needs only ripdst besides the mode
// and the stream.
uniString::utf8 ripItem(int streamId, uniString::utf8 const& ip) {
    return uniString::utf8("<li><b>") + escapeXML(ip) +
           "</b> - <a href=\"/admin.cgi?sid=" + stringUtil::tos(streamId) +
           "&mode=unripdst&ripdst=" + urlUtils::escapeURI(ip) + "\">Clear Entry</a>";
}

// Here start counts from 0, as mode_viewban reads it. The link text goes in unescaped, so it must
// be a fixed string and never list data.
uniString::utf8 banPageLink(int streamId, size_t start, char const* text) {
    return uniString::utf8("<a href=\"/admin.cgi?mode=viewban&sid=") + stringUtil::tos(streamId) +
           "&start=" + stringUtil::tos(start) + "\">" + text + "</a>";
}

// The links to the pages before and after the one from entry number start.
uniString::utf8 banPageLinks(int streamId, size_t start, size_t total) {
    size_t const page = adminListPages::banPageEntries;
    uniString::utf8 links;
    if (start > 0) {
        // The request may name any start, not just a multiple of the page size. Subtracting a page
        // of 100 from a start of 40 would wrap around in unsigned arithmetic, so the link goes to
        // 0 instead.
        links += banPageLink(streamId, start > page ? start - page : 0, "previous page");
    }
    // A next link appears only if an entry exists beyond this page: with pages of 100 and 200
    // entries, start 100 gives 200 < 200, so there is none.
    if (start + page < total) {
        links += (links.empty() ? "" : " - ") + banPageLink(streamId, start + page, "next page");
    }
    return links + "<br>";
}

} // namespace

namespace adminListPages {

// Both styles offer the same six links and differ only in the order of the query parameters, which
// chooseAction ignores since it looks them up by name. Any style other than banPage gets the
// second order.
uniString::utf8 adminNavigation(int streamId, navigationStyle style) {
    std::string const n = stringUtil::tos(streamId);
    if (style == navigationStyle::banPage) {
        return pageParts::navigationRow(
            {pageParts::navCell("admin.cgi?sid=" + n, "listeners"),
             pageParts::navCell("admin.cgi?sid=" + n + "&mode=viewlog&viewlog=tail",
                                "tail logfile"),
             pageParts::navCell("admin.cgi?sid=" + n + "&mode=viewlog", "view logfile"),
             pageParts::navCell("admin.cgi?sid=" + n + "&mode=viewban", "ban list"),
             pageParts::navCell("admin.cgi?sid=" + n + "&mode=viewrip", "reserve ip list"),
             pageParts::navCell("index.html?sid=" + n, "logout")});
    }
    return pageParts::navigationRow(
        {pageParts::navCell("admin.cgi?sid=" + n, "listeners"),
         pageParts::navCell("admin.cgi?mode=viewlog&viewlog=tail&sid=" + n, "tail logfile"),
         pageParts::navCell("admin.cgi?mode=viewlog&sid=" + n, "view logfile"),
         pageParts::navCell("admin.cgi?mode=viewban&sid=" + n, "ban list"),
         pageParts::navCell("admin.cgi?mode=viewrip&sid=" + n, "reserve ip list"),
         pageParts::navCell("index.html?sid=" + n, "logout")});
}

// The entries are just the slice to show, start is the zero-based number of the first one, and
// total counts the whole list. The caller keeps start within the list; banListPage moves one past
// the end to the last page before calling.
uniString::utf8 banPage(int streamId, std::vector<banEntry_t> const& entries, size_t start,
                        size_t total) {
    std::string const n = stringUtil::tos(streamId);
    uniString::utf8 body = listHead(streamId, true) + entriesStart;
    if (total == 0) {
        // The forms still follow below, so the first ban can be added from an empty list.
        body += "<b>No Ban Entries</b><br>";
    } else if (total <= banPageEntries && start == 0) {
        // The whole list fits and is shown from its beginning, so no range or page links are
        // needed. A short list opened at a later start takes the next branch, whose previous link
        // leads back.
        body += "<b>Ban Entry List:</b><ol>";
        for (banEntry_t const& entry : entries) {
            body += banItem(streamId, entry);
        }
        body += "</ol></font>";
    } else {
        // Readers see numbers from 1: start 100 with 100 entries of 250 reads "entries 101 to 200
        // of 250". The list's own start attribute gets the same 101, so its numbering continues
        // across pages.
        body += "<b>Ban Entry List:</b> entries " + stringUtil::tos(start + 1) + " to " +
                stringUtil::tos(start + entries.size()) + " of " + stringUtil::tos(total) + "<br>" +
                banPageLinks(streamId, start, total) + "<ol start=\"" + stringUtil::tos(start + 1) +
                "\">";
        for (banEntry_t const& entry : entries) {
            body += banItem(streamId, entry);
        }
        body += "</ol>" + banPageLinks(streamId, start, total) + "</font>";
    }
    // The same id fills both forms, so either ban applies to the stream being viewed.
    body += banFormStart + n + banFormMiddle + n + banFormEnd;
    return pageParts::htmlResponse(body + pageEnd);
}

// For a caller that holds the complete list: it starts at 0 and its size is the total.
uniString::utf8 banPage(int streamId, std::vector<banEntry_t> const& entries) {
    return banPage(streamId, entries, 0, entries.size());
}

// Reserved addresses are not paged; every address passed in is listed.
uniString::utf8 ripPage(int streamId, std::vector<uniString::utf8> const& addresses) {
    std::string const n = stringUtil::tos(streamId);
    uniString::utf8 body = listHead(streamId, false) + entriesStart;
    if (addresses.empty()) {
        body += "<b>No Reserved IP Entries</b><br>";
    } else {
        body += "<b>Reserved IP Entry List:</b><ol>";
        for (uniString::utf8 const& ip : addresses) {
            body += ripItem(streamId, ip);
        }
        body += "</ol></font>";
    }
    body += ripFormStart + n + ripFormEnd;
    return pageParts::htmlResponse(body + pageEnd);
}

} // namespace adminListPages
