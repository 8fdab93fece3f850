// Readiness tests of the socket layer: the connect poll of the relay and client state machines
// and the one wait of a network thread. Called from the network threads at the same time on
// their own descriptors and lists; nothing is shared.
#include "foundation/socketOps.h"

#include <cerrno>
#include <climits>
#include <sys/socket.h>

namespace socketOps {

namespace {

// What select() would have reported in its exception set.
constexpr short exceptionalEvents = POLLPRI | POLLERR | POLLHUP;

// A select() time-out as poll() milliseconds, rounded up so that a short wait still waits.
int timeoutMilliseconds(timeval const* timeout) {
    if (!timeout) {
        return -1;
    }
    if (timeout->tv_sec < 0 || (timeout->tv_sec == 0 && timeout->tv_usec <= 0)) {
        return 0;
    }
    long long const ms = static_cast<long long>(timeout->tv_sec) * 1000 +
                         (static_cast<long long>(timeout->tv_usec) + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

int socketWaitList::wait(timeval const* timeout) {
    return ::poll(fds.empty() ? nullptr : fds.data(), fds.size(), timeoutMilliseconds(timeout));
}

int pollConnect(tSOCKET s, std::string& reason) {
    pollfd p;
    p.fd = s;
    p.events = POLLIN | POLLOUT | POLLPRI;
    p.revents = 0;
    // No wait: a connect state machine polls on every time slice.
    int const ready = ::poll(&p, 1, 0);
    if (ready == 0) {
        return 1;
    }
    if (ready < 0) {
        reason = errMsg();
        return 0;
    }
    // select() refuses a closed descriptor with EBADF; poll() marks it instead.
    if (p.revents & POLLNVAL) {
        reason = errMsg(EBADF);
        return 0;
    }
    if (p.revents & exceptionalEvents) {
        reason = "Connect failure";
        return 0;
    }
    if (!(p.revents & (POLLIN | POLLOUT))) {
        reason = "Impossible connection failure";
        return 0;
    }
    int pending = 0;
    socklen_t len = sizeof(pending);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) == socketError) {
        reason = errMsg();
        return 0;
    }
    if (pending != 0) {
        reason = errMsg(pending);
        return 0;
    }
    return 2;
}

} // namespace socketOps
