// The v1 source's audio loop, socket to stream 1's rings: one of the server's hot paths. It
// must not allocate, log above debug or hold any lock of its own; one slice takes what the
// socket holds, up to maxAudioPerSlice, into the one receive buffer and hands each piece to the
// stream at once. Runs on the source's network thread.
#include "protocols/v1/protocol_larkspanSource.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/throwEx.h"
#include "service/runner/serviceClock.h"
#include "service/stream/streamData.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

runnable::timeSliceResult protocol_larkspanSource::state_GetStreamData() {
    const long limit = globalConfig.getAutoDumpSourceTime(1);
    const serviceSteadyTime entered = serviceSteadyNow();
    if (m_silence.reached(limit, entered)) {
        throwEx<std::runtime_error>(m_srcLogString + " Timeout waiting for stream data");
    }
    unsigned long taken = 0;
    for (;;) {
        if (taken >= maxAudioPerSlice) {
            // More may be waiting: the socket is still readable, so the next pass comes at once,
            // after the thread's other connections had theirs.
            return waitUntilReadable(m_socket, limit);
        }
        const size_t room = std::min<size_t>(m_readBuffer.size(), maxAudioPerSlice - taken);
        const ssize_t r = ::recv(m_socket, m_readBuffer.data(), room, 0);
        if (r > 0) {
            m_silence.renew();
            m_streamData->writeKx1Data(m_readBuffer.data(), static_cast<unsigned long>(r));
            taken += static_cast<unsigned long>(r);
            continue;
        }
        if (r == 0) {
            // The encoder ended its stream: the usual end of a source, not a failure.
            logInfo(m_srcLogString + " Source disconnected: the encoder closed the connection");
            timeSliceResult result;
            result.done = true;
            return result;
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
        return waitUntilReadable(m_socket, m_silence.left(limit, entered));
    }
}
