// ZELT_namespace::conditionVariable over a pthread condition variable, always used with a
// ZELT_namespace::mutex held by the calling thread. Any thread.
#include "foundation/threading.h"

#include <errno.h>
#include <time.h>

#include <stdexcept>

#include "foundation/throwEx.h"

namespace ZELT_namespace {

conditionVariable::conditionVariable() {
    if (pthread_cond_init(&m_cond, nullptr) != 0)
        throwEx<std::runtime_error>("Could not create conditionVariable");
}

conditionVariable::~conditionVariable() {
    pthread_cond_destroy(&m_cond);
}

void conditionVariable::signal() {
    if (pthread_cond_signal(&m_cond) != 0)
        throwEx<std::runtime_error>("Could not signal condition variable");
}

void conditionVariable::broadcast() {
    if (pthread_cond_broadcast(&m_cond) != 0)
        throwEx<std::runtime_error>("Could not broadcast on condition variable");
}

void conditionVariable::wait(mutex& held) {
    if (pthread_cond_wait(&m_cond, &held.m_mutex) != 0)
        throwEx<std::runtime_error>("Could not wait on condition variable");
}

bool conditionVariable::timedWait(mutex& held, int timeoutMs) {
    // The deadline counts from the present moment, fraction of the second included, so a wait
    // never ends before its time-out has passed.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    } else if (deadline.tv_nsec < 0) { // a negative time-out: a deadline already passed
        deadline.tv_sec -= 1;
        deadline.tv_nsec += 1000000000L;
    }
    const int rc = pthread_cond_timedwait(&m_cond, &held.m_mutex, &deadline);
    if (rc == 0)
        return true;
    if (rc == ETIMEDOUT)
        return false;
    throwEx<std::runtime_error>("timedWait error");
}

} // namespace ZELT_namespace
