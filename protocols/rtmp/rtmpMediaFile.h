// rtmpMediaFile: the media source of the RTMP listeners, one file handle for the whole
// process. Every RTMP listener that starts playing it reopens it (so a new listener restarts
// the file for all), reads its audio from it (so the listeners share one read position and
// between them read each byte once), and closes it when it ends (which ends the media for all).
// The file is the rtmpmediafile setting; one that does not open leaves the handle empty.
//
// Any network thread; opening, closing and each read hold one process-wide mutex, so no
// connection reads from a handle another is closing or replacing.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>

class rtmpMediaFile {
public:
    // Closes the handle if open, then opens the file for reading ("rb"); an empty path or a
    // failed open leaves it empty, silently.
    static void reopen(const uniString::utf8& path);
    static void close();
    // Reads up to n bytes into buffer: how many came, 0 at the end or when no file is open.
    static size_t read(unsigned char* buffer, size_t n);
    static bool isOpen();
};
