// The system calls behind pipeDrivenSignal: one blocking eventfd counter per signal, written
// once when the signal is set and read once when it is cleared. Called under the signal's lock.
#include "foundation/pipeDrivenSignal.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "foundation/throwEx.h"

namespace pipeDrivenSignalDetail {

int createDescriptor() {
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd == -1)
        throwEx<std::runtime_error>("pipeDrivenSignal Could not create signal pipe");
    return fd;
}

void postWakeUp(int fd) {
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) == -1 && errno == EINTR) {
    }
}

void takeWakeUp(int fd) {
    uint64_t count = 0;
    while (read(fd, &count, sizeof count) == -1 && errno == EINTR) {
    }
}

void closeDescriptor(int fd) {
    close(fd);
}

} // namespace pipeDrivenSignalDetail
