// Processor count and open-file limit from the operating system. Main thread, start-up only.
#include "service/process/platform.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

namespace {
std::string errorText(int error) {
    char buffer[256];
    // The GNU form returns the text, which may or may not be the buffer.
    return strerror_r(error, buffer, sizeof(buffer));
}
} // namespace

unsigned int processorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned int>(n) : 1;
}

openFileLimit_t raiseOpenFileLimit() {
    openFileLimit_t result;
    rlimit limits{};
    if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        result.error = errorText(errno);
        return result;
    }
    if (limits.rlim_cur != limits.rlim_max) {
        rlimit raised = limits;
        raised.rlim_cur = limits.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limits = raised;
        } else {
            result.error = errorText(errno);
        }
    }
    result.unlimited = limits.rlim_cur == RLIM_INFINITY;
    result.limit = result.unlimited ? 0 : static_cast<unsigned long>(limits.rlim_cur);
    return result;
}

} // namespace platform
