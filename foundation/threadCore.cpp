// The POSIX side of every thread object (thread_CORE) and the process signal mask that each
// thread installs at its entry. Run by the thread that owns a thread object, and by every new
// thread at its start (standard_signal_block).
#include "foundation/threading.h"

#include <signal.h>

#include <stdexcept>

#include "foundation/throwEx.h"

namespace threadingDetail {

void throwThreadStartError(bool alreadyRunning) {
    if (alreadyRunning)
        throwEx<std::runtime_error>("thread::start() - Already exists");
    throwEx<std::runtime_error>("thread::start() - Could not start thread");
}

} // namespace threadingDetail

thread_CORE::~thread_CORE() {
    if (m_running)
        join();
}

void thread_CORE::join() {
    pthread_join(m_handle, nullptr);
    m_running = false;
}

int thread_CORE::standard_signal_block() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
        sigaddset(&signals, sig);
    return pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}
