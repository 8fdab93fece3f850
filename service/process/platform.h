// The few facts this server asks of the operating system beyond POSIX sockets and threads:
// the processor count and the open-file limit. Called from the main thread at start-up.
#pragma once

#include <string>

namespace platform {

// The number of processors online, at least 1.
unsigned int processorCount();

// Outcome of raising the soft open-file limit to the hard limit.
struct openFileLimit_t {
    unsigned long limit = 0; // the soft limit in force afterwards (0 when it cannot be read)
    bool unlimited = false;  // the limit in force is RLIM_INFINITY
    std::string error;       // empty, or why the limit could not be read or raised
};

// Raises the soft RLIMIT_NOFILE to the hard limit: the server keeps three descriptors per
// listener (socket and wake pipe) and must not run out at the usual default of 1024.
openFileLimit_t raiseOpenFileLimit();

} // namespace platform
