// Exit-request flag, plain sleep and processor count. See processUtils.h for the threads.
#include "service/process/processUtils.h"

#include "service/process/platform.h"

#include <atomic>
#include <sys/select.h>

namespace {
std::atomic<bool> exitRequested{false};
} // namespace

bool isExitRequested() {
    return exitRequested.load();
}

void setExitRequested(bool value) {
    exitRequested.store(value);
}

int safeSleep(long seconds, long microseconds) {
    timeval t{};
    t.tv_sec = seconds;
    t.tv_usec = microseconds;
    return select(0, nullptr, nullptr, nullptr, &t);
}

unsigned int getNumberOfCPUs() {
    return platform::processorCount();
}
