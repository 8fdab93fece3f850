// The administrator summary and stream pages. Listener addresses and user agents come from the
// peers and are escaped wherever they stand; addresses in a link's query are percent-encoded.
// Snapshots come from separate calls (statistics, listener records, stream record), so figures
// may differ by a listener that came or went between them. The administration request's
// answers without a mode close the file. Runs on the administration object's network thread;
// takes no lock of its own.
#include "web/adminPages.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"
#include "foundation/xmlEscape.h"
#include "service/runner/serviceClock.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"
#include "web/pageParts.h"
#include "web/protocol_admincgi.h"

#include <string>
#include <vector>

namespace {

// Builds two complete HTML answers, the summary over the sourced streams and the page of one
// stream, and sends them for requests without a mode. Each page is put together from top to bottom
// out of pageParts blocks and the row builders here, then wrapped by htmlResponse. Several
// builders return fragments that leave a table open or close one opened earlier, so the order in
// which the page functions append them is part of the markup. The commands themselves are only
// links back to admin.cgi with a mode.
constexpr char pageEnd[] = "</font></body></html>";

// One table row of links for stream n, placed under that stream's summary row. The separator is
// written before each link but the first, so four links get three separators.
uniString::utf8 statisticsLinks(std::string const& n) {
    struct link_t {
        char const* suffix;
        char const* label;
    };
    static link_t const links[] = {{"&mode=viewxml", "Summary"},
                                   {"&mode=viewxml&page=3", "Listeners"},
                                   {"&mode=viewxml&page=4", "Song History"},
                                   {"&mode=viewxml&page=5", "Stream Metadata"}};
    uniString::utf8 row("<tr><td colspan=\"2\" align=\"center\">");
    bool first = true;
    for (auto const& link : links) {
        if (!first) {
            row += "&nbsp;&nbsp;|&nbsp;&nbsp;";
        }
        first = false;
        row +=
            "<a id=\"tnl\" href=\"admin.cgi?sid=" + n + link.suffix + "\">" + link.label + "</a>";
    }
    return row + "<br><br></td></tr>";
}

// The first cell has no mode and so leads back to the stream's own page. The two log cells share
// mode=viewlog; only viewlog=tail makes mode_viewlog follow the growing file.
uniString::utf8 adminNavigation(int streamId) {
    std::string const n = stringUtil::tos(streamId);
    return pageParts::navigationRow(
        {pageParts::navCell("admin.cgi?sid=" + n, "listeners"),
         pageParts::navCell("admin.cgi?sid=" + n + "&mode=viewlog&viewlog=tail", "tail logfile"),
         pageParts::navCell("admin.cgi?sid=" + n + "&mode=viewlog", "view logfile"),
         pageParts::navCell("admin.cgi?sid=" + n + "&mode=viewban", "ban list"),
         pageParts::navCell("admin.cgi?sid=" + n + "&mode=viewrip", "reserve ip list"),
         pageParts::navCell("index.html?sid=" + n, "logout")});
}

uniString::utf8 listenerCell(uniString::utf8 const& content) {
    return uniString::utf8("<td align=\"center\"><font class=\"sd\">") + content + "</font></td>";
}

// Builds the seven cells in the order of the headings in listenerTable; a column added or moved
// here must change there too. The host name is used in two forms: XML-escaped as visible text, and
// percent-encoded in the links, where a bare "&" would start a new parameter.
uniString::utf8 listenerRow(std::string const& n, stats::clientData_t const& client) {
    std::string const address = urlUtils::escapeURI(client.hostName);
    long const connected = static_cast<long>(serviceNow() - client.connectTime);
    uniString::utf8 row("<tr>");
    row += listenerCell(escapeXML(client.hostName));
    row += listenerCell(escapeXML(client.userAgent));
    row += listenerCell(timeString(static_cast<int>(connected)));
    // Kick names the listener by its client number, while the links after it name the address. Two
    // listeners at one address therefore share the same ban and reserve links.
    row += listenerCell("<a id=\"st\" href=\"/admin.cgi?mode=kickdst&sid=" + n +
                        "&kickdst=" + stringUtil::tos(client.client) + "\">Kick</a>");
    row += listenerCell("<a id=\"st\" href=\"/admin.cgi?mode=bandst&sid=" + n +
                        "&bandst=" + address + "&banmsk=255\">Ban</a>");
    row += listenerCell("<a id=\"st\" href=\"/admin.cgi?mode=bandst&sid=" + n +
                        "&bandst=" + address + "&banmsk=0\">Ban </a>");
    row += listenerCell("<a id=\"st\" href=\"/admin.cgi?mode=ripdst&sid=" + n +
                        "&ripdst=" + address + "\">Reserve</a>");
    return row + "</tr>";
}

// Returns with two tables still open, the list and the layout table around it; streamAdminPage
// appends the tags that close them. The title's colspan of 7 matches the number of headings.
// Without listeners only the title and headings remain.
uniString::utf8 listenerTable(int streamId, std::vector<stats::clientData_t> const& clients) {
    std::string const n = stringUtil::tos(streamId);
    uniString::utf8 table(
        "<table width=\"95%\" border=\"0\" cellpadding=\"10\" cellspacing=\"0\" "
        "align=\"center\"><tr><td valign=\"top\" align=\"left\"><table class=\"ent\" border=\"1\" "
        "cellpadding=\"0\" cellspacing=\"0\" width=\"90%\" align=\"center\"><tr><td colspan=\"7\" "
        "class=\"inp\" align=\"center\"><font class=\"st\">Listener List</font></td></tr><tr>");
    for (char const* heading : {"Address", "UserAgent", "Connect Time", "Kick IP", "Ban IP",
                                "Ban Subnet", "Reserve IP"}) {
        table += uniString::utf8("<td class=\"tll\" align=\"center\"><font class=\"st\">") +
                 heading + "</font></td>";
    }
    table += "</tr>";
    for (auto const& client : clients) {
        table += listenerRow(n, client);
    }
    return table;
}

// The closing table tag at the end belongs to a table that this row does not open, so the row has
// to be the last one appended to it.
uniString::utf8 sourceRow(int streamId, uniString::utf8 const& sourceAddress, bool relayed) {
    return uniString::utf8("<tr><td width=\"100\" nowrap><font class=\"default\">Source: "
                           "</font></td><td><font class=\"default\"><b>") +
           escapeXML(sourceAddress) + " " + (relayed ? "(relaying) " : "") +
           "</b>[ <a href=\"/admin.cgi?mode=kicksrc&sid=" + stringUtil::tos(streamId) +
           "\">kick</a> ]</td></tr></table>";
}

// Shows the word "empty" for a name that is not set, so that the line does not end in a blank. The
// name is escaped here, so callers pass it raw.
uniString::utf8 orEmpty(uniString::utf8 const& name) {
    return name.empty() ? uniString::utf8("empty") : escapeXML(name);
}

// Reads the configuration at the time of the call, so after a reload the page shows the new
// values. Intro file, backup file and idle timeout are asked for by stream id; the log and
// configuration files are the server's.
uniString::utf8 fileLines(int streamId) {
    unsigned long const id = static_cast<unsigned long>(streamId);
    uniString::utf8 const intro = globalConfig.effective_stream_introFile(id);
    uniString::utf8 const backup = globalConfig.effective_stream_backupFile(id);
    return uniString::utf8("<hr><br>&nbsp;Log file: <b>") + escapeXML(globalConfig.logFile()) +
           "</b><br>&nbsp;Configuration file: <b>" + escapeXML(globalConfig.confFile()) +
           "</b><br>&nbsp;Intro file is <b>" + orEmpty(intro) + "</b><br>&nbsp;Backup file is <b>" +
           orEmpty(backup) + "</b><br>&nbsp;Source idle timeouts are <b>" +
           stringUtil::tos(globalConfig.getAutoDumpSourceTime(id)) + "s</b>";
}

} // namespace

namespace adminPages {

uniString::utf8 summaryPage() {
    // The last argument starts with a cell and ends with the row's closing tag, the same shape
    // that navigation rows have: the head is expected to have opened the row.
    uniString::utf8 body = pageParts::pageHead(
        "Larkspan Administrator Summary", "Larkspan Vantor Administrator Summary",
        "<td></td><td align=\"center\" style=\"width:10%\"><font class=\"tnl\"><a id=\"tnl\" "
        "href=\"index.html\">logout</a></font></td></tr>");
    // The total bar and the rows use this one list, so the count shown always matches the number
    // of rows below it, even if a source connects meanwhile.
    std::vector<unsigned long> const ids = pageParts::sourcedStreamIds();
    body += pageParts::summaryTotalBar(ids.size());
    for (unsigned long id : ids) {
        body += pageParts::summaryStreamRow(id);
        body += statisticsLinks(stringUtil::tos(id));
    }
    body += "</table></tr></table>";
    // Both reload links use mode=reload. Without force, mode_reload takes 0 and a changed stream
    // is disconnected only when its changes call for it; force=1 disconnects each running stream
    // that the reload reports as updated.
    body += "<hr><br>&nbsp;View Stream Configuration(s):&nbsp;[&nbsp;<a "
            "href=\"admin.cgi?sid=1&mode=viewxml&page=6\">Yes</a>&nbsp;]<br>&nbsp;Reload All "
            "Stream Configuration(s):&nbsp;[&nbsp;<a "
            "href=\"/admin.cgi?mode=reload\">Update</a>&nbsp;]&nbsp;&nbsp;&nbsp;[&nbsp;<a "
            "href=\"/admin.cgi?mode=reload&force=1\">Forced</a>&nbsp;]";
    body += pageEnd;
    return pageParts::htmlResponse(body);
}

// Collects all its data first and builds the markup afterwards. A stream without a source still
// gets its listener table and file lines; only the status block differs.
uniString::utf8 streamAdminPage(int streamId) {
    unsigned long const id = static_cast<unsigned long>(streamId);
    std::vector<stats::clientData_t> clients;
    stats::getClientData(id, clients);
    pageParts::streamFigures_t figures;
    pageParts::readStatistics(streamId, figures);
    // Starts as false, so the page shows the stream as down unless getStreamInfo reports a source.
    bool sourceConnected = false;
    // Fills two fields of the same figures that readStatistics was given, so streamInformationRows
    // gets everything in one object.
    streamData::getStreamInfo(id, sourceConnected, figures.listed, figures.info);
    bool const relayed = streamData::streamHasSourceInfo(id);

    uniString::utf8 body =
        pageParts::pageHead("Larkspan Administrator", "Larkspan Listeners and Status",
                            adminNavigation(streamId), pageParts::headStyle::streamAdmin);
    body += listenerTable(streamId, clients);
    // Closes the list table and then the layout table that listenerTable left open; the status bar
    // would otherwise end up inside the listener list.
    body += "</table></td></tr></table>";
    body += pageParts::currentStreamInformationBar();
    if (!sourceConnected) {
        body += pageParts::streamDownBlock(streamId);
    } else {
        // These two belong together and in this order: sourceRow adds the source line below the
        // information rows and closes their table.
        body += pageParts::streamInformationRows(streamId, figures, false);
        body += sourceRow(streamId, figures.info.sourceAddress, relayed);
    }
    body += fileLines(streamId);
    body += pageEnd;
    return pageParts::htmlResponse(body);
}

} // namespace adminPages

// The answers of a request without a mode: the summary for sid 0, the stream's page for a sid
// of 1 or more.
void protocol_admincgi::mode_summary(int, timeSliceResult& result) {
    sendText(adminPages::summaryPage(), result);
}

// The whole page is built in memory before sendText gets it, so unlike the log view this answer
// needs no further states of its own for producing text.
void protocol_admincgi::mode_streamAdmin(int streamId, timeSliceResult& result) {
    sendText(adminPages::streamAdminPage(streamId), result);
}
