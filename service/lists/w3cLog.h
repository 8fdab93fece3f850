// The W3C-style access log: one line per listener and title, with who listened, to what,
// with which player, how many bytes, for how long and at what average rate. The service opens
// it at start-up and closes it at shutdown; listeners on every network thread write lines.
// One process-wide file behind one mutex, so lines never interleave.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <cstdint>

// Opens the log, appending to an existing file; nothing when a log is already open. A failure
// is logged and leaves the log closed (lines are then dropped).
void w3cLogOpen(const uniString::utf8& fileName);
// Closes the log when one is open.
void w3cLogClose();

class w3cLog {
public:
    // The most bytes of a title a line shows: with its escapes and the other fields a line
    // stays under a kilobyte, whatever title an upstream sends.
    static constexpr size_t maxTitleBytes = 200;

    // Writes one line: address, host, local date and time, "/stream?title=" and the escaped
    // title ("Unknown" when empty; cut to maxTitleBytes before a UTF-8 character boundary), 200,
    // the escaped user agent, bytes, seconds and rate. Nothing while no log is open.
    static void log(const uniString::utf8& clientAddress, const uniString::utf8& clientHost,
                    const uniString::utf8& title, const uniString::utf8& userAgent, uint64_t bytes,
                    long seconds, int rate);
    // The same; the stream id is not written.
    static void log(const uniString::utf8& clientAddress, const uniString::utf8& clientHost,
                    unsigned long streamID, const uniString::utf8& title,
                    const uniString::utf8& userAgent, uint64_t bytes, long seconds, int rate);

    // Writes "#Remark: " + text as a line of its own: a note for the reader (how many lines
    // were left out), which readers of the format skip as they skip every line that begins with
    // "#". Nothing while no log is open.
    static void remark(const uniString::utf8& text);

    // The average bits per second of a period: bytes * 8 / seconds, 0 under one second.
    static int rate(uint64_t bytes, long seconds);
};
