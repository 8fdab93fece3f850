// Pieces shared by the public status pages and the administrator pages: the HTML response
// framing, the page head with its version line, navigation cells, the stream information block
// and the stream-down block, the time-span text, and the web addresses the pages link to.
// Pure text builders over copies the caller took; any network thread, no locks of their own.
#pragma once

#include "foundation/uniString.h"
#include "service/stream/streamData.h"

#include <vector>

// Fixed addresses the pages and the home redirect name. They have no option of their own yet.
namespace webAddresses {
// The product's web site, linked from the version line of every page.
constexpr char productWebSite[] = "http://www.larkspan.example/";
// The Pagerly messenger's web address; the contact page path follows it.
constexpr char pagerlyWebSite[] = "http://www.pagerly.example";
// The directory service's public web site: "/home" of a stream without a web address.
constexpr char defaultHomeAddress[] = "http://directory.larkspan.example/";
} // namespace webAddresses

// Seconds as "1 days 0 hours 5 minutes 3 seconds " with leading zero units left out; 0 gives
// the empty text.
uniString::utf8 timeString(int seconds);

namespace pageParts {

// A time in the server's local time as "hh:mm:ss" (hours 00-23).
uniString::utf8 clockText(long when);

// The version line's text: the two version numbers joined by one blank.
uniString::utf8 versionText();

// "HTTP/1.1 200 OK", the HTML content type, the body's byte length, then the body.
uniString::utf8 htmlResponse(uniString::utf8 const& body);

// Which of the two head layouts a page uses: the public pages' one, or the stream
// administration page's (its own body class, an unquoted version anchor id).
enum class headStyle { standard, streamAdmin };

// The page head up to its closing tables, with the version text in the version line.
// navigation is the page's navigation cells followed by "</tr>", or empty for none.
uniString::utf8 pageHead(uniString::utf8 const& title, uniString::utf8 const& logo,
                         uniString::utf8 const& navigation, headStyle style = headStyle::standard);

// One navigation cell; targetBlank opens the link in a new window.
uniString::utf8 navCell(uniString::utf8 const& link, uniString::utf8 const& label,
                        bool targetBlank = false);
// The cells joined by separator cells, followed by "</tr>".
uniString::utf8 navigationRow(std::vector<uniString::utf8> const& cells);
// The five links of a stream's public pages.
uniString::utf8 streamNavigation(int streamId);

// True for an address that starts with "http://" or "https://" (any case): the only ones the
// pages make into links or redirect to.
bool isWebAddress(uniString::utf8 const& address);
// A link to the address when it is a web address, else the escaped text alone.
uniString::utf8 linkOrText(uniString::utf8 const& address);

// The heading bar "Current Stream Information".
uniString::utf8 currentStreamInformationBar();

// What the stream information block shows, copied from the stream and the statistics.
struct streamFigures_t {
    bool listed = false;                    // registered at the directory
    streamData::streamInfo info;            // copy of the stream's record
    unsigned long listeners = 0;            // current listeners
    unsigned long averageListenSeconds = 0; // mean connected time of the current ones
    unsigned long peak = 0;                 // listener peak
    unsigned long uniqueListeners = 0;      // distinct addresses among the current ones
};

// Reads the statistics figures of the stream into figures (info and listed untouched).
void readStatistics(int streamId, streamFigures_t& figures);

// The opening table tag and the rows of the block; the caller closes the table.
uniString::utf8 streamInformationRows(int streamId, streamFigures_t const& figures,
                                      bool withContentType);

// The table saying no source feeds stream streamId.
uniString::utf8 streamDownBlock(int streamId);

// The summary row of one sourced stream: its status page and its administration login.
uniString::utf8 summaryStreamRow(unsigned long streamId);
// The bar with "Total Available Streams: " and the count, and the opening of the rows' table.
uniString::utf8 summaryTotalBar(unsigned long count);
// The ids of the streams that have a source, in ascending order.
std::vector<unsigned long> sourcedStreamIds();

} // namespace pageParts
