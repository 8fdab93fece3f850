// listenerSend: judging a listener's send() result. Its network thread.
#include "protocols/listenerSend.h"

#include "foundation/socketOps.h"
#include "foundation/throwEx.h"

#include <cerrno>
#include <stdexcept>

bool listenerSendTookBytes(ssize_t result, const uniString::utf8& logPrefix) {
    if (result == 0) {
        throwEx<std::runtime_error>(logPrefix + " Remote socket closed while sending data");
    }
    if (result < 0) {
        const int error = socketOps::errCode();
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            return false;
        }
        const uniString::utf8 text =
            logPrefix + " Socket error while waiting to send data. " + socketErrorString(error);
        if (error == EPIPE || error == ECONNRESET) {
            throwEx<listenerHangUp>(text);
        }
        throwEx<std::runtime_error>(text);
    }
    return true;
}
