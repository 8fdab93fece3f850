// The v1 source's audio loop, socket to stream 1's rings: one of the server's hot paths. It
// must not allocate, log above debug or hold any lock of its own; one slice takes what the
// socket holds, up to maxAudioPerSlice, into the one receive buffer and hands each piece to the
// stream at once. Runs on the source's network thread.
#include "protocols/v1/protocol_larkspanSource.h"

#include "foundation/logPosting.h"
#include "service/runner/serviceClock.h"
#include "service/stream/streamData.h"

#include <algorithm>

runnable::timeSliceResult protocol_larkspanSource::state_GetStreamData() {
    const long limit = silenceLimit();
    const serviceSteadyTime entered = serviceSteadyNow();
    throwIfSilent(limit, entered, " Timeout waiting for stream data");
    unsigned long taken = 0;
    for (;;) {
        if (taken >= maxAudioPerSlice) {
            // More may be waiting: the socket is still readable, so the next pass comes at once,
            // after the thread's other connections had theirs.
            return waitUntilReadable(socket, limit);
        }
        const unsigned long room =
            std::min<unsigned long>(m_readBuffer.size(), maxAudioPerSlice - taken);
        bool closed = false;
        const unsigned long r = receiveSome(m_readBuffer.data(), room, "stream data", &closed);
        if (closed) {
            // The encoder ended its stream: the usual end of a source, not a failure.
            logInfo(logPrefix + " Source disconnected: the encoder closed the connection");
            return finished();
        }
        if (r == 0) {
            return waitToRead(limit, entered);
        }
        stream->writeKx1Data(m_readBuffer.data(), r);
        taken += r;
    }
}
