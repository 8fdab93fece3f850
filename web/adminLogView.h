// The log view of the administration interface: the page head and foot around the server's
// log file, the reading of the file in chunks (once, or following the growing file), and the
// escaping of each chunk. The log holds text from anyone who connects (request lines, user
// agents, titles), so "&", "<" and ">" are escaped byte by byte as the chunks go out; the
// page still streams, one bounded chunk at a time. Runs on the administration connection's
// network thread; the file handle is the caller's.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <cstdio>
#include <vector>

namespace adminLogView {

// Bytes read from the file for one chunk.
constexpr size_t chunkSize = 16384;
// Seconds a tailing view waits at the end of the file before it reads again.
constexpr long tailPollSeconds = 10;

// The answer's status line and header, the page head up to the opening pre element.
uniString::utf8 head(int streamId, bool tail);
// What closes the page after the file.
uniString::utf8 foot();

// The text shown inside the page when the view is refused or the file does not open.
constexpr char notAllowedText[] = "Viewing Not Allowed With Current Permissions";
constexpr char notFoundText[] = "Log File Not Found";

// Appends the bytes to out with "&", "<" and ">" written as entity references.
void appendEscaped(unsigned char const* bytes, size_t length, uniString::utf8& out);

// What one read of the file gave.
enum class chunk_t {
    data,  // out holds the next escaped chunk
    wait,  // tailing at the end of the file: read again later
    finish // the end of the file (not tailing) or a read error: the foot follows
};

// Reads up to chunkSize bytes from the current position into buffer and escapes them into
// out (which is replaced). When tailing, the end of the file does not stop later reads.
chunk_t readChunk(std::FILE* file, bool tail, std::vector<unsigned char>& buffer,
                  uniString::utf8& out);

} // namespace adminLogView
