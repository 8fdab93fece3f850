// The log view's texts and its chunk reader. Escaping works byte by byte on each chunk on its
// own, so it needs no state between chunks: a chunk that ends inside a line, or inside a
// multi-byte character, is still escaped correctly.
//
// Then the view itself ("mode=viewlog"), the administration request's mode and its states: a
// page head, the log file in escaped chunks of at most 16384 bytes read, and a foot, streamed
// without a length through state_Send. Tailing, the view waits at the end of the file and reads
// again at a later pass of its network thread; it ends when the browser goes away (a failed
// send). Exchange:
//   browser -> server  the request (read by the front door)
//   server -> browser  head, chunk, chunk, ... [foot], then the connection closes
// Runs on the administration connection's network thread; reads the file through its own
// handle while the log writer thread appends to it.
#include "web/adminLogView.h"

#include "config/config.h"
#include "foundation/fileUtil.h"
#include "foundation/xmlEscape.h"
#include "web/adminListPages.h"
#include "web/pageParts.h"
#include "web/protocol_admincgi.h"

#include <cerrno>
#include <cstring>

namespace adminLogView {

uniString::utf8 head(int streamId, bool tail) {
    uniString::utf8 const logo = uniString::utf8("Larkspan Log") + (tail ? " (Tailing)" : "");
    uniString::utf8 const navigation =
        adminListPages::adminNavigation(streamId, adminListPages::navigationStyle::ripPage);
    return uniString::utf8(
               "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nConnection: close\r\n\r\n") +
           pageParts::pageHead("Larkspan Administrator", logo, navigation) + "<b>" + logo +
           "</b><pre>";
}

uniString::utf8 foot() {
    return "</pre></font></body></html>";
}

void appendEscaped(unsigned char const* bytes, size_t length, uniString::utf8& out) {
    for (size_t i = 0; i < length; ++i) {
        switch (bytes[i]) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += bytes[i];
            break;
        }
    }
}

chunk_t readChunk(std::FILE* file, bool tail, std::vector<unsigned char>& buffer,
                  uniString::utf8& out) {
    buffer.clear();
    buffer.resize(chunkSize);
    if (tail) {
        // The writer may have appended since the last read found the end.
        std::clearerr(file);
    }
    size_t const n = std::fread(buffer.data(), 1, buffer.size(), file);
    if (n > 0) {
        out.clear();
        appendEscaped(buffer.data(), n, out);
        return chunk_t::data;
    }
    if (std::ferror(file) || !tail) {
        return chunk_t::finish;
    }
    return chunk_t::wait;
}

} // namespace adminLogView

void protocol_admincgi::mode_viewlog(int streamId, timeSliceResult& result) {
    tailLog = queryText("viewlog") == "tail";
    logHead = adminLogView::head(streamId, tailLog);
    logFoot = adminLogView::foot();
    // The log is the whole server's: it carries every stream's peers and the server's own
    // messages, so only the server-wide administrator reads it.
    if (!serverWideCredential) {
        sendText(logHead + adminLogView::notAllowedText + logFoot, result);
        return;
    }
    const uniString::utf8 logPath = globalConfig.logFile();
    logFile = fileUtil::fopen(logPath, "r");
    if (logFile == nullptr) {
        // Where the server looked, and why it failed: the log may have been moved away.
        const std::string why = std::strerror(errno);
        sendText(logHead + adminLogView::notFoundText + ": " + escapeXML(logPath) + " (" + why +
                     ")" + logFoot,
                 result);
        return;
    }
    state = &protocol_admincgi::state_SendLogHead;
    result.runAgain = true;
}

runnable::timeSliceResult protocol_admincgi::state_SendLogHead() {
    timeSliceResult result;
    outText = logHead;
    sendOutText(&protocol_admincgi::state_SendLogFile, result);
    return result;
}

runnable::timeSliceResult protocol_admincgi::state_SendLogFile() {
    timeSliceResult result;
    switch (adminLogView::readChunk(logFile, tailLog, logBuffer, outText)) {
    case adminLogView::chunk_t::data:
        sendOutText(&protocol_admincgi::state_SendLogFile, result);
        return result;
    case adminLogView::chunk_t::finish:
        state = &protocol_admincgi::state_SendLogFoot;
        result.runAgain = true;
        return result;
    case adminLogView::chunk_t::wait:
        break;
    }
    result.timeout.tv_sec = adminLogView::tailPollSeconds;
    return result;
}

runnable::timeSliceResult protocol_admincgi::state_SendLogFoot() {
    timeSliceResult result;
    outText = logFoot;
    sendOutText(&protocol_admincgi::state_Close, result);
    return result;
}
