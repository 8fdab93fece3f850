// The v1 source's audio loop, socket to stream 1's rings: one of the server's hot paths. It
// must not allocate, log above debug or hold any lock of its own; one slice drains what the
// socket holds into the one receive buffer and hands each piece to the stream at once.
// Runs on the source's network thread.
#include "protocols/protocol_larkspanSource.h"

#include "config/config.h"
#include "foundation/socketOps.h"
#include "foundation/throwEx.h"
#include "service/serviceClock.h"
#include "service/streamData.h"

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

runnable::timeSliceResult protocol_larkspanSource::state_GetStreamData() {
    const long limit = globalConfig.getAutoDumpSourceTime(1);
    const time_t entered = serviceNow();
    if (entered - m_lastActivityTime >= limit) {
        throwEx<std::runtime_error>(m_srcLogString + " Timeout waiting for stream data");
    }
    for (;;) {
        const ssize_t r = ::recv(m_socket, m_readBuffer.data(), m_readBuffer.size(), 0);
        if (r > 0) {
            m_lastActivityTime = serviceNow();
            m_streamData->writeKx1Data(m_readBuffer.data(), static_cast<unsigned long>(r));
            continue;
        }
        if (r == 0) {
            throwEx<std::runtime_error>(m_srcLogString +
                                        " Remote socket closed while waiting for stream data");
        }
        const int error = socketOps::errCode();
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            throwEx<std::runtime_error>(m_srcLogString +
                                        " Socket error while waiting for stream data. " +
                                        socketErrorString(error));
        }
        return waitUntilReadable(m_socket, limit - (entered - m_lastActivityTime));
    }
}
