// The small fixed answers of the front door. Texts from a source or the directory are escaped
// where they go into markup; the one file kept between requests, the administration style
// sheet, is filled once under a lock of this file so that two threads never both fill it.
#include "web/builtinAnswers.h"

#include "config/config.h"
#include "foundation/fileUtil.h"
#include "foundation/stringUtil.h"
#include "foundation/xmlEscape.h"
#include "service/cannedResponses.h"
#include "service/process/serverIdentity.h"
#include "service/stream/streamData.h"
#include "web/pageParts.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace builtinAnswers {

// A complete answer without a body or a Content-Length; the closing of the connection marks its
// end.
char const forbiddenAnswer[] = "HTTP/1.1 403 Service Forbidden\r\nConnection: close\r\n\r\n";

// Used for the choice "v2" and also as the fallback of fileStyleSheet, so an edit reaches servers
// whose own sheet file is missing. It must not become empty, because an empty cache counts as not
// yet filled.
char const styleSheetV2[] =
    "a:link{color:#2762AE;font-size:9pt;text-decoration:none;}a:visited{color:#2762AE;font-size:"
    "9pt;text-decoration:none;}a:hover{text-decoration:underline;}.default{color:#636363;font-"
    "size:9pt;}.st{color:#DEAC2F;font-size:9pt;}.sd{color:#636363;font-size:9pt;}.logo{color:#"
    "DEAC2F;font-family:Arial Black,Helvetica;font-size:25pt;letter-spacing:-2.5px;}body{color:#"
    "636363;background-color:white;font-family:Arial,Helvetica;}.tsp{background:#4C4C4C;}.thr{"
    "background:#F0F0F0;height:20;}.ent{border:1px solid #CCCCCC;border-collapse:collapse;}.inp{"
    "background:#636363;}.tll{background:#F0F0F0;}.ltv{color:#2762AE;font-size:9pt;}.tnl{color:#"
    "636363;font-size:10pt;font-weight:bold;text-decoration:none;}";

char const styleSheetV1[] =
    "a:link{color:blue;font-size:9pt;text-decoration:none;}a:visited{color:blue;font-size:9pt;"
    "text-decoration:none;}a:hover{text-decoration:underline;}.default{color:white;font-size:9pt;"
    "}.sd,.st{color:white;font-size:9pt;}.logo{color:red;font-family:arial black,helvetica;font-"
    "size:25pt;letter-spacing:-2.5px;}body{color:#eeeeee;background:black;font-family:arial,"
    "helvetica;}.ent{border:1px solid #CCCCCC;border-collapse:collapse;}.inp{background:#000080;"
    "}.tll{background:black;}.tsp{background:#000025;}.thr{background:#DDDDDD;height:20;}.ltv{"
    "color:blue;font-size:9pt;}.tnl{color:black;font-size:10pt;font-weight:bold;text-decoration:"
    "none;}";

namespace {

// Stops after a header line, without the blank line that ends the headers, because withLength adds
// the length and that blank line. The plain head below already ends its headers, so it must not go
// through withLength.
constexpr char xmlHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";
constexpr char plainHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection: close\r\n\r\n";

// Serialises the first filling of the style sheet cache.
std::mutex styleSheetFillLock;

// The head must end with a line break and must not contain the blank line; otherwise
// Content-Length would become part of the body.
uniString::utf8 withLength(char const* head, uniString::utf8 const& body) {
    return uniString::utf8(head) + "Content-Length: " + stringUtil::tos(body.size()) + "\r\n\r\n" +
           body;
}

// The file's text up to its first NUL byte; false when it is missing, empty or unreadable.
bool readTextFile(uniString::utf8 const& name, uniString::utf8& text) {
    // A size of 0 stands for both a missing and an empty file, and either ends the read here.
    std::uint64_t const size = fileUtil::fileSize(name);
    if (size == 0) {
        return false;
    }
    FILE* file = fileUtil::fopen(name, "rb");
    if (file == nullptr) {
        return false;
    }
    // The read asks for at most the size measured above, and only the bytes that arrived are used.
    // A file that shrinks in between gives a shorter text, and one that grows is cut at the old
    // size.
    std::vector<unsigned char> buffer(static_cast<size_t>(size) + 10, 0);
    size_t const got = fread(buffer.data(), 1, size, file);
    fclose(file);
    text = uniString::utf8(buffer.data(), static_cast<unsigned long>(got));
    size_t const nul = text.find(static_cast<unsigned char>(0));
    if (nul != uniString::utf8::npos) {
        // A NUL as the first byte leaves the text empty although the result is true, so callers
        // have to test the text as well as the result.
        text.resize(nul);
    }
    return true;
}

// The sheet named by a file: read into the cache once; a missing or empty file caches the v2
// sheet, a file that does not open is tried again next time.
uniString::utf8 fileStyleSheet(uniString::utf8 const& name) {
    // Held from the cache test to the store, so a second thread waits and then finds the sheet
    // that the first one cached. The price is that requests for a file sheet queue behind a slow
    // disk read.
    std::lock_guard<std::mutex> hold(styleSheetFillLock);
    uniString::utf8 cached = globalConfig.adminCSSCache();
    // As long as the cache holds text the file is not looked at, so an edit to it does not show
    // until the cache is emptied.
    if (!cached.empty()) {
        return cached;
    }
    if (fileUtil::fileSize(name) == 0) {
        // The fallback is stored too, which means a file created afterwards goes unread while the
        // cache keeps this sheet.
        globalConfig.setAdminCSSCache(styleSheetV2);
        return styleSheetV2;
    }
    uniString::utf8 text;
    // Failure here means the file had a size but did not open. Nothing is cached then, so this
    // request gets the v2 sheet and the next one tries the file again.
    if (readTextFile(name, text)) {
        globalConfig.setAdminCSSCache(text);
    }
    return text.empty() ? uniString::utf8(styleSheetV2) : text;
}

// The host a playlist names: the public host, or the request's host header when the server
// listens on every address.
uniString::utf8 playlistHost(uniString::utf8 const& hostHeader) {
    // The wildcard address means "listen everywhere" and gives a player nothing to connect to, so
    // the name the client itself used is better. Without a host header the wildcard is still what
    // goes out.
    if (publicHostAddress == "0.0.0.0" && !hostHeader.empty()) {
        return hostHeader;
    }
    return publicHostAddress;
}

} // namespace

// "v2" and "v1" are reserved words of the setting; any other value is taken as a file name. All
// three ways end in withLength, so the length matches whichever sheet was chosen.
uniString::utf8 styleSheet() {
    uniString::utf8 const choice = globalConfig.adminCSSFile();
    uniString::utf8 sheet;
    if (choice == "v2") {
        sheet = styleSheetV2;
    } else if (choice == "v1") {
        sheet = styleSheetV1;
    } else {
        sheet = fileStyleSheet(choice);
    }
    return withLength("HTTP/1.1 200 OK\r\nContent-Type:text/css\r\n", sheet);
}

// The path is appended straight after the port, so it has to bring its own leading slash. An NSV
// stream gets a suffix directly behind the path: "/a/" becomes "/a/;stream.nsv". No length is
// sent; closing the connection ends the list.
uniString::utf8 plsPlaylist(int streamNumber, uniString::utf8 const& streamPath,
                            uniString::utf8 const& hostHeader) {
    uniString::utf8 const type =
        streamData::getStreamContentType(static_cast<unsigned long>(streamNumber));
    return uniString::utf8("HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection: "
                           "close\r\n\r\n[playlist]\nNumberOfEntries=1\nFile1=http://") +
           playlistHost(hostHeader) + ":" + stringUtil::tos(serverPortBase.load()) + streamPath +
           (type == "video/nsv" ? ";stream.nsv\n" : "\n");
}

// Players take a playlist by its content type (mpg123 refuses one served as text/plain).
uniString::utf8 m3uPlaylist(uniString::utf8 const& hostHeader) {
    // The single entry names host and port only, without a stream path, so it is the same
    // whichever stream was asked for.
    return uniString::utf8("HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\nConnection: "
                           "close\r\n\r\nhttp://") +
           playlistHost(hostHeader) + ":" + stringUtil::tos(serverPortBase.load()) + "\n";
}

uniString::utf8 crossDomainFile() {
    uniString::utf8 text;
    // Read from disk on each request, unlike the style sheet. The extra test for empty text turns
    // a file that starts with a NUL into a 404 instead of an empty policy.
    if (!readTextFile(globalConfig.flashPolicyFile(), text) || text.empty()) {
        return uniString::utf8(MSG_HTTP_404);
    }
    return withLength(xmlHead, text);
}

// Answers 200 in every case: without a source, or with an empty history, the body is simply empty.
// Titles go out unescaped because the answer is plain text, not markup.
uniString::utf8 currentSong(int streamNumber, bool next) {
    bool sourceConnected = false;
    bool listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(static_cast<unsigned long>(streamNumber), sourceConnected, listed,
                              info);
    uniString::utf8 body;
    if (sourceConnected) {
        if (next) {
            body = info.soonTitle;
        } else if (!info.songHistory.empty()) {
            body = info.songHistory.front().title;
        }
    }
    return uniString::utf8(plainHead) + body;
}

uniString::utf8 nextSongsXML(int streamNumber) {
    bool sourceConnected = false;
    bool listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(static_cast<unsigned long>(streamNumber), sourceConnected, listed,
                              info);
    uniString::utf8 body(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<!DOCTYPE "
        "LARKSPANSERVER [<!ELEMENT LARKSPANSERVER (NEXTSONGS)><!ELEMENT TITLE (#PCDATA)><!ELEMENT "
        "ERROR (#PCDATA)>]><LARKSPANSERVER><NEXTSONGS>");
    // Without a source the list stays empty but the document is still complete, so a reader can
    // parse it either way.
    if (sourceConnected) {
        unsigned long n = 0;
        for (auto const& title : info.extensionTitles) {
            // The counter is raised before it is written, so numbering starts at 1: two titles get
            // seq 1 and seq 2.
            body += "<TITLE seq=\"" + stringUtil::tos(++n) + "\">" + escapeXML(title) + "</TITLE>";
        }
    }
    body += "</NEXTSONGS></LARKSPANSERVER>";
    return withLength(xmlHead, body);
}

uniString::utf8 homeLocation(uniString::utf8 const& streamAddress) {
    uniString::utf8 cleaned;
    for (unsigned char c : streamAddress) {
        // Dropping control bytes removes CR and LF, which would otherwise end the Location header
        // early and let the rest of the address pass as further headers. The loop variable is
        // unsigned, so UTF-8 bytes from 0x80 up are kept.
        if (c >= 0x20) {
            cleaned += c;
        }
    }
    // The test runs on the cleaned text because that is what gets sent; removing bytes can change
    // what the address starts with.
    if (!pageParts::isWebAddress(cleaned)) {
        return webAddresses::defaultHomeAddress;
    }
    return cleaned;
}

uniString::utf8 homeRedirect(int streamNumber) {
    bool sourceConnected = false;
    bool listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(static_cast<unsigned long>(streamNumber), sourceConnected, listed,
                              info);
    // The stream's address is used whether or not a source is connected. The same cleaned value
    // then goes out twice: as it is in the header, where escaping would alter an "&" in the
    // address, and escaped in the link, where it sits inside an HTML attribute.
    uniString::utf8 const location = homeLocation(info.url);
    return uniString::utf8(
               "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection: close\r\nLocation: ") +
           location + "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" +
           escapeXML(location) + "\">here</A> for redirect.</body></html>";
}

} // namespace builtinAnswers
