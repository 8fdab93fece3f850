// Shared pieces of the HTML pages. Every text that comes from a source, a listener or the
// directory is escaped here before it is placed, in attributes as well as in visible text, and
// every value placed in a link's query is percent-encoded. Runs on any network thread.
#include "web/pageParts.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"
#include "foundation/xmlEscape.h"
#include "service/stream/stats.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

constexpr char metaBlock[] =
    "<meta http-equiv=\"Content-Language\" content=\"en-us\"><meta http-equiv=\"Content-Type\" "
    "content=\"text/html; charset=UTF-8\"><meta http-equiv=\"Pragma\" content=\"no-cache\"><meta "
    "http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">";

// This only opens the table. streamDownBlock closes it again, while streamInformationRows returns
// with it still open.
constexpr char blockTable[] =
    "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" align=\"center\">";

// Label and value are placed as markup, which lets a value hold a link. Text from outside must
// therefore be escaped by the caller first.
uniString::utf8 infoRow(char const* label, uniString::utf8 const& value) {
    return uniString::utf8("<tr><td width=\"100\" nowrap><font class=\"default\">") + label +
           "</font></td><td><font class=\"default\"><b>" + value + "</b></td></tr>";
}

// Only the head of the text is lower-cased, so the prefix must be given in lower case. The length
// test keeps the copied range inside the text.
bool startsWithoutCase(uniString::utf8 const& text, std::string const& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    std::string const head(text.begin(), text.begin() + prefix.size());
    return stringUtil::toLower(head) == prefix;
}

// The limit a page shows: the stream's own when it is set and below the server's.
unsigned long limitShown(unsigned long ownLimit) {
    unsigned long const serverLimit = globalConfig.maxUser();
    // With a server limit of 100, an own limit of 50 shows 50, while 0 or 200 shows 100.
    return (ownLimit != 0 && ownLimit < serverLimit) ? ownLimit : serverLimit;
}

uniString::utf8 serverStatus(pageParts::streamFigures_t const& figures) {
    uniString::utf8 text("Server is currently up and ");
    // A private stream returns before the directory state is looked at, so listed affects only
    // public streams.
    if (!figures.info.isPublic) {
        return text + "private";
    }
    return text + "public" + (figures.listed ? " (YP connected)" : " (no YP connection)");
}

// A bitrate of 128, 5 listeners, a shown limit of 50 and 4 unique ones read "Stream is up at 128
// kbps with 5 of 50 listeners (4 unique)".
uniString::utf8 streamStatus(pageParts::streamFigures_t const& figures) {
    return uniString::utf8("Stream is up at ") + stringUtil::tos(figures.info.bitrate) +
           " kbps with " + stringUtil::tos(figures.listeners) + " of " +
           stringUtil::tos(limitShown(figures.info.maxUsers)) + " listeners (" +
           stringUtil::tos(figures.uniqueListeners) + " unique)";
}

// The contact is encoded twice in different ways: percent-encoded for the address and HTML-escaped
// for the visible text. The before part goes in unchanged, so it must be a fixed text.
uniString::utf8 contactLink(uniString::utf8 const& before, uniString::utf8 const& contact) {
    return uniString::utf8("<a href=\"") + before + urlUtils::escapeURI(contact) + "\">" +
           escapeXML(contact) + "</a>";
}

} // namespace

// The divisions give running totals, and each unit then subtracts what the larger one covers. For
// 90061 seconds the totals are 1501 minutes, 25 hours and 1 day, which gives "1 days 1 hours 1
// minutes 1 seconds " with a trailing blank.
uniString::utf8 timeString(int seconds) {
    int const minutes = seconds / 60;
    int const hours = minutes / 60;
    int const days = hours / 24;
    uniString::utf8 text;
    if (days != 0) {
        text += stringUtil::tos(days) + " days ";
    }
    // Once a larger unit is written, the smaller ones follow even at zero, so 3600 gives "1 hours
    // 0 minutes 0 seconds ". Zero seconds in total gives an empty text.
    if (hours - 24 * days != 0 || !text.empty()) {
        text += stringUtil::tos(hours - 24 * days) + " hours ";
    }
    if (minutes - 60 * hours != 0 || !text.empty()) {
        text += stringUtil::tos(minutes - 60 * hours) + " minutes ";
    }
    if (seconds - 60 * minutes != 0 || !text.empty()) {
        text += stringUtil::tos(seconds - 60 * minutes) + " seconds ";
    }
    return text;
}

namespace pageParts {

// The time is shown in the server's local time zone. localtime_r fills a structure on this
// thread's own stack, where localtime would use one shared by all threads.
uniString::utf8 clockText(long when) {
    time_t const t = static_cast<time_t>(when);
    tm local = {};
    localtime_r(&t, &local);
    char text[16];
    snprintf(text, sizeof(text), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return uniString::utf8(text);
}

uniString::utf8 versionText() {
    auto const versions = getVersionStrings();
    return versions.first + " " + versions.second;
}

// Content-Length is taken from the body as passed, so the page must be finished before this call;
// anything appended to the result would not be counted.
uniString::utf8 htmlResponse(uniString::utf8 const& body) {
    return uniString::utf8("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length: ") +
           stringUtil::tos(body.size()) + "\r\n\r\n" + body;
}

// The head holds only fixed texts when the version goes in, so placing the version directly is
// the same as replacing the one "^" of the version line before anything else is appended.
uniString::utf8 pageHead(uniString::utf8 const& title, uniString::utf8 const& logo,
                         uniString::utf8 const& navigation, headStyle style) {
    // The style changes only the body tag's attributes and the quoting of one id; the rest of the
    // head is the same for both kinds.
    bool const admin = style == headStyle::streamAdmin;
    uniString::utf8 head("<html><head>");
    head += metaBlock;
    // The title goes in as given, as do logo and navigation below, so the caller must pass text
    // that is already fit for HTML.
    head += uniString::utf8("<title>") + title +
            "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"></head>";
    head += admin ? "<body class=\"bd\" topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" "
                    "marginwidth=\"0\">"
                  : "<body topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginwidth=\"0\">";
    head += "<font class=\"default\"><table width=\"100%\" border=\"0\" cellpadding=\"0\" "
            "cellspacing=\"0\"><tr><td height=\"50\"><font class=\"logo\">&nbsp;";
    head += logo;
    head += "</font></td></tr><tr><td height=\"14\" align=\"right\"><font class=\"ltv\">";
    head += admin ? "<a id=ltv href=\"" : "<a id=\"ltv\" href=\"";
    head += webAddresses::productWebSite;
    head += uniString::utf8("\">Larkspan Server Version ") + versionText() +
            "/mac</a>&nbsp;</font></td></tr><tr><td class=\"thr\" align=\"center\"><table "
            "width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr>";
    // The row opened just above is not closed here: navigation has to bring its own closing tr
    // tag, as the result of navigationRow does. The body and the outer font tag stay open for the
    // content that follows.
    head += navigation;
    head += "</table></td></tr></table>";
    return head;
}

uniString::utf8 navCell(uniString::utf8 const& link, uniString::utf8 const& label,
                        bool targetBlank) {
    return uniString::utf8("<td align=\"center\"><font class=\"tnl\"><a id=\"tnl\"") +
           (targetBlank ? " target=\"_blank\"" : "") + " href=\"" + link + "\">" + label +
           "</a></font></td>";
}

// Separators stand only between cells, so three cells get two. The closing tag at the end belongs
// to the row that pageHead opens, and is written even when there are no cells.
uniString::utf8 navigationRow(std::vector<uniString::utf8> const& cells) {
    uniString::utf8 row;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i != 0) {
            row += "<td align=\"center\"><font class=\"tnl\">&nbsp;|&nbsp;</font></td>";
        }
        row += cells[i];
    }
    return row + "</tr>";
}

// The addresses are relative and hold only a number as variable part, so they need no encoding.
// Only the stream's own address opens in a new window, because home.html redirects away from these
// pages.
uniString::utf8 streamNavigation(int streamId) {
    std::string const n = stringUtil::tos(streamId);
    return navigationRow({navCell("index.html?sid=" + n, "Status"),
                          navCell("played.html?sid=" + n, "Song History"),
                          navCell("listen.pls?sid=" + n, "Listen"),
                          navCell("home.html?sid=" + n, "Stream URL", true),
                          navCell("admin.cgi?sid=" + n, "Admin Login")});
}

bool isWebAddress(uniString::utf8 const& address) {
    return startsWithoutCase(address, "http://") || startsWithoutCase(address, "https://");
}

// An address with any scheme but http or https stays visible as plain text and never becomes a
// link. The text is escaped once and serves both the attribute and the visible part.
uniString::utf8 linkOrText(uniString::utf8 const& address) {
    uniString::utf8 const text = escapeXML(address);
    if (!isWebAddress(address)) {
        return text;
    }
    return uniString::utf8("<a href=\"") + text + "\">" + text + "</a>";
}

uniString::utf8 currentStreamInformationBar() {
    return "<table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td "
           "class=\"tsp\" colspan=\"2\" align=\"center\"><font class=\"st\">Current Stream "
           "Information</font></td></tr></table>";
}

// Only the listener numbers are filled in. The info and listed members are left alone, and both
// must be set before streamInformationRows uses the figures. Long sessions, new sessions and
// connections are fetched because the call returns them, then dropped.
void readStatistics(int streamId, streamFigures_t& figures) {
    uint32_t listeners = 0, average = 0, longSessions = 0, newSessions = 0, peak = 0;
    uint32_t unique = 0, connections = 0;
    stats::getStats(static_cast<unsigned long>(streamId), listeners, average, longSessions,
                    newSessions, peak, unique, connections, false);
    figures.listeners = listeners;
    figures.averageListenSeconds = average;
    figures.peak = peak;
    figures.uniqueListeners = unique;
}

// The returned table is still open, so a caller can append further rows and must close it itself.
// Contacts, IRC, current song and next song get a row only when they are not empty.
uniString::utf8 streamInformationRows(int streamId, streamFigures_t const& figures,
                                      bool withContentType) {
    streamData::streamInfo const& info = figures.info;
    std::string const n = stringUtil::tos(streamId);
    uniString::utf8 block(blockTable);
    block += infoRow("Server Status: ", serverStatus(figures));
    block += infoRow("Stream Status: ", streamStatus(figures));
    block += infoRow("Listener Peak: ", stringUtil::tos(figures.peak));
    // timeString returns an empty text for 0, so an average of zero leaves the value blank.
    block += infoRow("Average Listen Time: ",
                     timeString(static_cast<int>(figures.averageListenSeconds)));
    block += infoRow("Stream Title: ", escapeXML(info.name));
    if (withContentType) {
        block += infoRow("Content Type: ", escapeXML(info.contentType));
    }
    block += infoRow("Stream Genre: ", escapeXML(info.genre));
    block += infoRow("Stream URL: ", linkOrText(info.url));
    if (!info.pagerlyContact.empty()) {
        block +=
            infoRow("Stream Pagerly: ", contactLink(uniString::utf8(webAddresses::pagerlyWebSite) +
                                                        "/scripts/contact.dll?msgto=",
                                                    info.pagerlyContact));
    }
    if (!info.parleyContact.empty()) {
        block +=
            infoRow("Stream Parley: ", contactLink("parley:goim?screenname=", info.parleyContact));
    }
    if (!info.irc.empty()) {
        block += infoRow("Stream IRC: ", escapeXML(info.irc));
    }
    // Calling front on an empty history would be undefined, so this test must stay. The first
    // entry is the one shown as the current song.
    if (!info.songHistory.empty()) {
        block += infoRow("Current Song: ", "<a href=\"currentsong?sid=" + n + "\">" +
                                               escapeXML(info.songHistory.front().title) + "</a>");
    }
    if (!info.soonTitle.empty()) {
        block += infoRow("Next Song: ", "<a href=\"nextsong?sid=" + n + "\">" +
                                            escapeXML(info.soonTitle) + "</a>");
    }
    return block;
}

// This block is a complete table, closed here, unlike the one from streamInformationRows.
uniString::utf8 streamDownBlock(int streamId) {
    return uniString::utf8(blockTable) +
           "<tr><td valign=\"top\" width=\"100\" nowrap><font class=\"default\">Server Status: "
           "</font></td><td><font class=\"default\"><b>Server is currently down.<br>There is no "
           "source connected or no stream is configured for stream #" +
           stringUtil::tos(streamId) + "</b></td></tr></table>";
}

// The result is a bare table row, so it has to be placed inside an open table such as the one
// summaryTotalBar leaves.
uniString::utf8 summaryStreamRow(unsigned long streamId) {
    std::string const n = stringUtil::tos(streamId);
    return "<tr><td colspan=\"2\" align=\"center\"><font class=\"tnl\"><a id=\"tnl\" "
           "href=\"index.html?sid=" +
           n + "\">Stream #" + n + "</a> <a id=\"tnl\" href=\"admin.cgi?sid=" + n +
           "\">(Admin Login)</a></font></td></tr>";
}

// The first table is closed, but the second is left open for the rows that follow; the caller has
// to close it.
uniString::utf8 summaryTotalBar(unsigned long count) {
    return "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td "
           "class=\"tsp\" colspan=\"2\" align=\"center\"><font class=\"st\">Total Available "
           "Streams: " +
           stringUtil::tos(count) +
           "</font></td></tr></table><br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" "
           "width=\"100%\">";
}

// Streams are asked for by position from 0 upwards until an id of 0 marks the end. The total
// serves only as an early exit and does not bound the loop, so the end mark is what stops it.
std::vector<unsigned long> sourcedStreamIds() {
    std::vector<unsigned long> ids;
    if (streamData::totalStreams() == 0) {
        return ids;
    }
    for (unsigned long n = 0;; ++n) {
        unsigned long const id = streamData::enumStreams(n);
        if (id == 0) {
            break;
        }
        bool sourceConnected = false;
        bool listed = false;
        // A fresh structure for each stream keeps one stream's values from showing up in the next.
        // Only the connected flag is used; listed and info are there because the call fills them.
        streamData::streamInfo info;
        streamData::getStreamInfo(id, sourceConnected, listed, info);
        if (sourceConnected) {
            ids.push_back(id);
        }
    }
    return ids;
}

} // namespace pageParts
