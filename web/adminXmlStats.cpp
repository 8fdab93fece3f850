// The XML statistics documents, built from a snapshot. The declarations are fixed texts that
// monitoring programs know; they are sent as they stand even where the elements differ from
// them (NEXTTITLE, the missing UNDERRUNS, SONGMETADATA and the id attribute are undeclared).
// Every text from a source, a listener or the configuration is escaped; numbers are not. A
// relay URL's "pass" value is masked.
// Pure functions; any thread.
#include "web/adminXmlStats.h"

#include "foundation/stringUtil.h"
#include "foundation/xmlEscape.h"
#include "protocols/headerLine.h"

#include <sstream>

namespace {

// Ends inside the open bracket of the document type, so what follows must be element declarations.
// document() writes them there and then closes the bracket and opens the root element.
constexpr char prolog[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<!DOCTYPE LARKSPANSERVER [";

// Serves two pages: page 0, where the element declarations and the sections follow it, and page 2,
// where it stands alone above an empty root element. An edit here changes both.
constexpr char rootFull[] =
    "<!ELEMENT LARKSPANSERVER (CURRENTLISTENERS,PEAKLISTENERS,MAXLISTENERS,REPORTEDLISTENERS,"
    "AVERAGETIME,SERVERGENRE,SERVERURL,SERVERTITLE,SONGTITLE,IRC,PAGERLY,PARLEY,STREAMHITS,"
    "STREAMSTATUS,BITRATE,CONTENT,VERSION,LISTENERS,SONGHISTORY)>";
// The list of rootFull without its last two entries, LISTENERS and SONGHISTORY, because page 1
// sends the statistics section alone.
constexpr char rootStats[] =
    "<!ELEMENT LARKSPANSERVER (CURRENTLISTENERS,PEAKLISTENERS,MAXLISTENERS,REPORTEDLISTENERS,"
    "AVERAGETIME,SERVERGENRE,SERVERURL,SERVERTITLE,SONGTITLE,IRC,PAGERLY,PARLEY,STREAMHITS,"
    "STREAMSTATUS,BITRATE,CONTENT,VERSION)>";
constexpr char rootListeners[] = "<!ELEMENT LARKSPANSERVER (LISTENERS)>";
constexpr char rootHistory[] = "<!ELEMENT LARKSPANSERVER (SONGHISTORY)>";
constexpr char rootMetadata[] = "<!ELEMENT LARKSPANSERVER (SONGMETADATA)>";
constexpr char rootConfigs[] = "<!ELEMENT LARKSPANSERVER (STREAMCONFIGS)>";

constexpr char statsElements[] =
    "<!ELEMENT CURRENTLISTENERS (#PCDATA)><!ELEMENT PEAKLISTENERS (#PCDATA)><!ELEMENT "
    "MAXLISTENERS (#PCDATA)><!ELEMENT REPORTEDLISTENERS (#PCDATA)><!ELEMENT AVERAGETIME "
    "(#PCDATA)><!ELEMENT SERVERGENRE (#PCDATA)><!ELEMENT SERVERURL (#PCDATA)><!ELEMENT "
    "SERVERTITLE (#PCDATA)><!ELEMENT SONGTITLE (#PCDATA)><!ELEMENT IRC (#PCDATA)><!ELEMENT "
    "PAGERLY (#PCDATA)><!ELEMENT PARLEY (#PCDATA)><!ELEMENT STREAMHITS (#PCDATA)><!ELEMENT "
    "STREAMSTATUS (#PCDATA)><!ELEMENT BITRATE (#PCDATA)><!ELEMENT CONTENT (#PCDATA)><!ELEMENT "
    "VERSION (#PCDATA)>";
// Has to be picked by the same ipOnly value that listenersSection gets. The short form below
// declares a LISTENER that holds a HOSTNAME and nothing else, which is what the shortened entries
// contain.
constexpr char listenersFull[] =
    "<!ELEMENT LISTENERS (LISTENER*)><!ELEMENT LISTENER (HOSTNAME,USERAGENT,UNDERRUNS,"
    "CONNECTTIME, POINTER, UID)><!ELEMENT HOSTNAME (#PCDATA)><!ELEMENT USERAGENT (#PCDATA)>"
    "<!ELEMENT UNDERRUNS (#PCDATA)><!ELEMENT CONNECTTIME (#PCDATA)><!ELEMENT POINTER "
    "(#PCDATA)><!ELEMENT UID (#PCDATA)>";
constexpr char listenersShort[] =
    "<!ELEMENT LISTENERS (LISTENER*)><!ELEMENT LISTENER (HOSTNAME)><!ELEMENT HOSTNAME "
    "(#PCDATA)>";
constexpr char history[] =
    "<!ELEMENT SONGHISTORY (SONG*)><!ELEMENT SONG (PLAYEDAT, TITLE)><!ELEMENT PLAYEDAT "
    "(#PCDATA)><!ELEMENT TITLE (#PCDATA)>";
constexpr char configs[] =
    "<!ELEMENT STREAMCONFIGS (STREAMCONFIG*)><!ELEMENT REQUIRECONFIGS (#PCDATA)><!ELEMENT "
    "SERVERMAXLISTENERS (#PCDATA)><!ELEMENT TOTALCONFIGS (#PCDATA)><!ELEMENT STREAMCONFIG "
    "(STREAMAUTHHASH,STREAMURL,STREAMRELAYURL,STREAMMAXLISTENERS,STREAMPUBLIC,STREAMALLOWRELAY,"
    "STREAMPUBLICRELAY)><!ELEMENT STREAMAUTHHASH (#PCDATA)><!ELEMENT STREAMURL (#PCDATA)>"
    "<!ELEMENT STREAMRELAYURL (#PCDATA)><!ELEMENT STREAMMAXLISTENERS (#PCDATA)><!ELEMENT "
    "STREAMPUBLIC (#PCDATA)><!ELEMENT STREAMALLOWRELAY (#PCDATA)><!ELEMENT STREAMPUBLICRELAY "
    "(#PCDATA)>";

// "<NAME>" value "</NAME>"; the value is placed as given.
uniString::utf8 element(char const* name, uniString::utf8 const& value) {
    // Callers escape text before passing it in. Escaping here would spoil values that are already
    // prepared: the version text would be escaped twice, and the markup inside SONGMETADATA would
    // turn into plain text.
    return uniString::utf8("<") + name + ">" + value + "</" + name + ">";
}

uniString::utf8 flag(bool value) {
    return value ? "1" : "0";
}

// The elements follow the sequence of the root declarations, with NEXTTITLE put in after
// SONGTITLE. A DTD sequence is ordered, so moving a line here moves the document away from its
// declaration.
uniString::utf8 statisticsSection(adminXmlStats::snapshot_t const& s) {
    streamData::streamInfo const& info = s.info;
    unsigned long const ownLimit = info.maxUsers;
    // The stream's own limit counts only when it is set and lower than the server's. With a server
    // limit of 512, an own limit of 50 gives 50, while 0 (no own limit) and 1000 both give 512.
    unsigned long const limit =
        (ownLimit != 0 && ownLimit < s.serverMaxUser) ? ownLimit : s.serverMaxUser;
    // The front entry of the history is taken as the current title. The test for an empty history
    // comes first because front() on an empty container is undefined.
    uniString::utf8 const songTitle =
        info.songHistory.empty() ? uniString::utf8() : info.songHistory.front().title;
    uniString::utf8 const version =
        escapeXML(s.versions.first) + " " + escapeXML(s.versions.second);

    uniString::utf8 out;
    out += element("CURRENTLISTENERS", stringUtil::tos(s.currentListeners));
    out += element("PEAKLISTENERS", stringUtil::tos(s.peak));
    out += element("MAXLISTENERS", stringUtil::tos(limit));
    // Repeats the CURRENTLISTENERS figure; the snapshot holds no separate count of reported
    // listeners.
    out += element("REPORTEDLISTENERS", stringUtil::tos(s.currentListeners));
    out += element("AVERAGETIME", stringUtil::tos(s.averageTime));
    out += element("SERVERGENRE", escapeXML(info.genre));
    out += element("SERVERURL", escapeXML(info.url));
    out += element("SERVERTITLE", escapeXML(info.name));
    out += element("SONGTITLE", escapeXML(songTitle));
    out += element("NEXTTITLE", escapeXML(info.soonTitle));
    out += element("IRC", escapeXML(info.irc));
    out += element("PAGERLY", escapeXML(info.pagerlyContact));
    out += element("PARLEY", escapeXML(info.parleyContact));
    out += element("STREAMHITS", stringUtil::tos(s.hits));
    out += element("STREAMSTATUS", flag(s.sourceConnected));
    out += element("BITRATE", stringUtil::tos(info.bitrate));
    out += element("CONTENT", escapeXML(info.contentType));
    out += element("VERSION", version);
    return out;
}

// Takes the entries in snapshot order. Without listeners the result is an empty LISTENERS element,
// which the LISTENER* declaration allows.
uniString::utf8 listenersSection(adminXmlStats::snapshot_t const& s, bool ipOnly) {
    uniString::utf8 out("<LISTENERS>");
    for (adminXmlStats::listener_t const& listener : s.listeners) {
        out += "<LISTENER><HOSTNAME>";
        out += escapeXML(listener.host);
        // HOSTNAME and LISTENER are still open at this point in both forms, so the short form has
        // to close both before it moves on to the next listener.
        if (ipOnly) {
            out += "</HOSTNAME></LISTENER>";
            continue;
        }
        // One key text fills both POINTER and UID. It consists of "0x" and hexadecimal digits, so
        // it goes into the markup unescaped.
        std::string const key = adminXmlStats::listenerKeyText(listener.key);
        out += "</HOSTNAME><USERAGENT>";
        out += escapeXML(listener.userAgent);
        out += "</USERAGENT><CONNECTTIME>";
        // Sent as seconds connected, not as a time of day: a connect time of 940 with now at 1000
        // gives 60. Using the snapshot's now instead of reading a clock measures every entry
        // against the same moment.
        out += stringUtil::tos(static_cast<long>(s.now - listener.connectTime));
        out += "</CONNECTTIME><POINTER>" + key + "</POINTER><UID>" + key + "</UID></LISTENER>";
    }
    return out + "</LISTENERS>";
}

uniString::utf8 historySection(adminXmlStats::snapshot_t const& s) {
    uniString::utf8 out("<SONGHISTORY>");
    for (streamData::songHistoryInfo const& song : s.info.songHistory) {
        // PLAYEDAT carries the stored time as a bare number; turning it into a date is left to the
        // reader of the document.
        out += "<SONG><PLAYEDAT>" + stringUtil::tos(song.when) + "</PLAYEDAT><TITLE>";
        out += escapeXML(song.title);
        out += "</TITLE></SONG>";
    }
    return out + "</SONGHISTORY>";
}

// Meaningful for page 6 only, because collectSnapshot copies the stream configurations for that
// page and leaves the map empty for the others.
uniString::utf8 configsSection(adminXmlStats::snapshot_t const& s) {
    uniString::utf8 out("<STREAMCONFIGS>");
    out += element("REQUIRECONFIGS", flag(s.requireStreamConfigs));
    out += element("SERVERMAXLISTENERS", stringUtil::tos(s.serverMaxUser));
    out += element("TOTALCONFIGS", stringUtil::tos(s.streamConfigs.size()));
    for (auto const& entry : s.streamConfigs) {
        config::streamConfig const& c = entry.second;
        // The same rule as the limit in statisticsSection, but a stream without a lower limit of
        // its own shows the word SERVERMAXLISTENERS instead of a number, pointing to the element
        // of that name above. With a server limit of 512, a maxUser of 100 shows "100", while 0 or
        // 600 shows the word.
        bool const ownLimit = c.maxUser != 0 && c.maxUser < s.serverMaxUser;
        out += "<STREAMCONFIG id=\"" + stringUtil::tos(c.ID) + "\">";
        // Without the right to see the hash, the element is still written, only empty, so that the
        // layout is the same for every reader.
        out += element("STREAMAUTHHASH", s.showAuthHash ? escapeXML(c.authHash) : "");
        out += element("STREAMURL", escapeXML(c.path));
        // The relay's upstream password stays in the configuration file: nothing that reads
        // the statistics needs it.
        out += element("STREAMRELAYURL", escapeXML(headerLine::redactedForLog(c.relayURL.url())));
        out += element("STREAMMAXLISTENERS", ownLimit ? uniString::utf8(stringUtil::tos(c.maxUser))
                                                      : uniString::utf8("SERVERMAXLISTENERS"));
        out += element("STREAMPUBLIC", escapeXML(c.publicServer));
        out += element("STREAMALLOWRELAY", flag(c.allowRelay));
        out += element("STREAMPUBLICRELAY", flag(c.allowPublicRelay));
        out += "</STREAMCONFIG>";
    }
    return out + "</STREAMCONFIGS>";
}

} // namespace

namespace adminXmlStats {

int pageFor(int page) {
    // The cast makes one comparison cover both bounds: -1 becomes the largest unsigned value and
    // fails the test just as 7 does, so both select page 0.
    return static_cast<unsigned int>(page) < 7u ? page : 0;
}

std::string listenerKeyText(uintptr_t key) {
    std::ostringstream out;
    // The prefix is written by hand because std::showbase leaves it out for zero. A key of 255
    // reads "0xff" and a key of 0 reads "0x0".
    out << "0x" << std::hex << key;
    return out.str();
}

// Each case picks a pair, the declarations and the sections they describe, and the return joins
// them around the root tag. A new page needs both parts here and a higher bound in pageFor, which
// would otherwise turn its number into 0.
uniString::utf8 document(int page, bool ipOnly, snapshot_t const& snapshot) {
    char const* const listenerDeclarations = ipOnly ? listenersShort : listenersFull;
    uniString::utf8 declarations;
    uniString::utf8 sections;
    switch (pageFor(page)) {
    case 0:
        declarations = uniString::utf8(rootFull) + statsElements + listenerDeclarations + history;
        sections = statisticsSection(snapshot) + listenersSection(snapshot, ipOnly) +
                   historySection(snapshot);
        break;
    case 1:
        declarations = uniString::utf8(rootStats) + statsElements;
        sections = statisticsSection(snapshot);
        break;
    case 2:
        // Sections stay empty on this page, so the answer is the root declaration and a root
        // element without content.
        declarations = rootFull;
        break;
    case 3:
        declarations = uniString::utf8(rootListeners) + listenerDeclarations;
        sections = listenersSection(snapshot, ipOnly);
        break;
    case 4:
        declarations = uniString::utf8(rootHistory) + history;
        sections = historySection(snapshot);
        break;
    case 5:
        declarations = rootMetadata;
        // The metadata goes in as it stands, since songMetadataText has already escaped its text
        // and rebuilt its elements.
        sections = element("SONGMETADATA", snapshot.songMetadata);
        break;
    // Reached by page 6 alone, because pageFor lets no value outside 0 to 6 through.
    default:
        declarations = uniString::utf8(rootConfigs) + configs;
        sections = configsSection(snapshot);
        break;
    }
    return uniString::utf8(prolog) + declarations + "]><LARKSPANSERVER>" + sections +
           "</LARKSPANSERVER>";
}

// Takes the finished text, not a page number; the parameter hides the function document inside
// this body. The length is measured on the same string that is appended, so nothing may be added
// to the body after this.
uniString::utf8 response(uniString::utf8 const& document) {
    return uniString::utf8("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length: ") +
           stringUtil::tos(document.size()) + "\r\n\r\n" + document;
}

} // namespace adminXmlStats
