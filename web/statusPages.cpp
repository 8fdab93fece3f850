// The public status pages, built whole in memory from copies taken a moment apart (statistics,
// then the stream record); nothing is kept between requests. Runs on the front door's network
// thread and takes no lock of its own.
#include "web/statusPages.h"

#include "foundation/stringUtil.h"
#include "foundation/xmlEscape.h"
#include "service/stream/streamData.h"
#include "web/pageParts.h"

namespace {

constexpr char streamPageTitle[] = "Larkspan Administrator";
constexpr char streamPageLogo[] = "Larkspan Vantor Status";
constexpr char pageEnd[] = "</font></body></html>";

} // namespace

namespace statusPages {

uniString::utf8 indexPage(int streamId) {
    uniString::utf8 body =
        pageParts::pageHead(streamPageTitle, streamPageLogo, pageParts::streamNavigation(streamId));
    body += "<br>";
    body += pageParts::currentStreamInformationBar();

    // The figures are filled in two steps, the statistics first and then the listed flag and
    // stream record, and both must be done before the rows below read them.
    pageParts::streamFigures_t figures;
    pageParts::readStatistics(streamId, figures);
    bool sourceConnected = false;
    // The cast relies on streamId being 1 or more: -1 would become the largest unsigned long and
    // ask for a different stream.
    streamData::getStreamInfo(static_cast<unsigned long>(streamId), sourceConnected, figures.listed,
                              figures.info);
    if (!sourceConnected) {
        body += pageParts::streamDownBlock(streamId);
    } else {
        body += pageParts::streamInformationRows(streamId, figures, true);
        body += "</table>";
    }
    body += pageEnd;
    return pageParts::htmlResponse(body);
}

uniString::utf8 playedPage(int streamId) {
    bool sourceConnected = false;
    bool listed = false;
    streamData::streamInfo info;
    // Only the song history is used from this copy. The connected flag is not consulted, so a
    // stream without a source gets the same page layout.
    streamData::getStreamInfo(static_cast<unsigned long>(streamId), sourceConnected, listed, info);

    uniString::utf8 body =
        pageParts::pageHead(streamPageTitle, streamPageLogo, pageParts::streamNavigation(streamId));
    body += "<br><table class=\"default\" border=\"0\" cellpadding=\"2\" cellspacing=\"2\"><tr>"
            "<td>Played @</td><td><b>Song Title</b></td></tr>";
    if (info.songHistory.empty()) {
        body += "<tr><td>No Songs Played</td></tr>";
    }
    bool newest = true;
    // An empty history skips this loop, leaving the placeholder row as the only one. Titles are
    // escaped because they go into HTML, where a "<" would otherwise start a tag.
    for (auto const& entry : info.songHistory) {
        body += uniString::utf8("<tr><td>") + pageParts::clockText(entry.when) + "</td><td>" +
                escapeXML(entry.title);
        // The mark goes to the first entry alone, so it depends on the history being ordered
        // newest first: with three entries, row one gets the extra cell and rows two and three do
        // not.
        if (newest) {
            body += "<td><b>Current Song</b></td>";
            newest = false;
        }
        body += "</tr>";
    }
    body += "</table><br>";
    body += pageEnd;
    return pageParts::htmlResponse(body);
}

uniString::utf8 summaryPage() {
    uniString::utf8 body =
        pageParts::pageHead("Larkspan Administrator Summary", "Larkspan Vantor Summary", "");
    // The ids are fetched once, so the total and the rows agree: three ids give a count of 3 and
    // three row calls, even if a source leaves meanwhile.
    std::vector<unsigned long> const ids = pageParts::sourcedStreamIds();
    body += pageParts::summaryTotalBar(ids.size());
    for (unsigned long id : ids) {
        body += pageParts::summaryStreamRow(id);
    }
    body += "</table></tr></table>";
    body += pageEnd;
    return pageParts::htmlResponse(body);
}

} // namespace statusPages
