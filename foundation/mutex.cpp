// ZELT_namespace::mutex, a non-recursive pthread mutex with a polling timed lock, and the quiet
// unlock that the scoped lockers use. Any thread.
#include "foundation/threading.h"

#include <errno.h>
#include <unistd.h>

#include <stdexcept>

#include "foundation/throwEx.h"

namespace ZELT_namespace {

namespace {
constexpr int timedLockStepMs = 100; // a timed lock retries this often
}

mutex::mutex() {
    if (pthread_mutex_init(&m_mutex, nullptr) != 0)
        throwEx<std::runtime_error>("Could not create mutex");
}

mutex::~mutex() {
    pthread_mutex_destroy(&m_mutex);
}

void mutex::lock() {
    if (pthread_mutex_lock(&m_mutex) != 0)
        throwEx<std::runtime_error>("Could not lock mutex");
}

void mutex::unlock() {
    if (pthread_mutex_unlock(&m_mutex) != 0)
        throwEx<std::runtime_error>("Could not unlock mutex");
}

bool mutex::timedLock(int timeoutMs) {
    if (timeoutMs == -1) {
        lock();
        return true;
    }
    if (timeoutMs == 0) {
        int rc = pthread_mutex_trylock(&m_mutex);
        if (rc == 0)
            return true;
        if (rc == EBUSY)
            return false;
        throwEx<std::runtime_error>("Could not trylock mutex");
    }
    // Whole steps only: 1..99 ms (and negative values) make no attempt at all.
    const int attempts = timeoutMs / timedLockStepMs;
    for (int i = 0; i < attempts; ++i) {
        int rc = pthread_mutex_trylock(&m_mutex);
        if (rc == 0)
            return true;
        usleep(timedLockStepMs * 1000);
        if (rc != EBUSY)
            throwEx<std::runtime_error>("Could not trylock mutex");
    }
    return false;
}

void releaseQuietly(mutex& m) noexcept {
    try {
        m.unlock();
    } catch (...) {
        // A failed unlock means the mutex was not held by this thread; nothing to undo.
    }
}

} // namespace ZELT_namespace
