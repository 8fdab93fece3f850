// The log view's texts and its chunk reader. Escaping works byte by byte on each chunk on its
// own, so it needs no state between chunks: a chunk that ends inside a line, or inside a
// multi-byte character, is still escaped correctly. Runs on the administration connection's
// network thread.
#include "web/adminLogView.h"

#include "web/adminListPages.h"
#include "web/pageParts.h"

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
