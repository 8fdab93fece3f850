// protocol_larkspanSource: one v1 source. The encoder sends its password line (read by the
// sniffer), gets a short answer, describes its stream in "icy-" header lines ended by an empty
// line and then sends raw audio, which this object writes into stream 1 until the encoder
// leaves. A v1 source always feeds stream 1.
//
// Runs on one network thread from hand-over until it reports done or throws; that thread
// deletes it. The feeder shell (sourceStates) holds the socket and, once the stream exists, the
// source's reference to it.
#pragma once

#include "foundation/uniString.h"
#include "protocols/sourceStates.h"
#include "service/runner/headReader.h"
#include "service/runner/sendState.h"
#include "service/runner/serviceClock.h"

#include <map>
#include <vector>

class protocol_larkspanSource : public sourceStates<protocol_larkspanSource> {
public:
    // acceptedAt: when the connection was accepted; the header lines must all arrive within
    // the read time limit counted from then.
    protocol_larkspanSource(int socket, const uniString::utf8& host, const uniString::utf8& address,
                            int port, const uniString::utf8& firstLine,
                            serviceSteadyTime acceptedAt = serviceSteadyNow());

    // The bytes one receive call of the audio loop takes at most (one buffer, allocated once).
    static constexpr unsigned long audioReadSize = 32768;
    // The audio bytes one time slice takes at most before it gives the network thread back: an
    // encoder sending faster than real time must not starve the listeners and pages that share
    // the thread. Two receives a pass are still far above any stream's rate.
    static constexpr unsigned long maxAudioPerSlice = 2 * audioReadSize;

private:
    timeSliceResult state_CheckPassword();
    timeSliceResult state_JudgePassword();
    // Too many attempts of the address wait already: the refusal, the password unjudged.
    timeSliceResult state_RefuseUnjudged();
    timeSliceResult state_Send();
    timeSliceResult state_GetHeaders();
    timeSliceResult state_GetLine();
    timeSliceResult state_GotHeaderLine();
    timeSliceResult state_GetStreamData();
    timeSliceResult state_Close();

    // The empty line arrived: apply the formats and create stream 1.
    timeSliceResult headersComplete();
    // Audio that arrived with the header lines goes to the stream before the socket is read.
    void writeBufferedAudio();
    void applyFormat(const uniString::utf8& format, const char* key);
    void queueReply(const char* text, unsigned long length, state_t afterwards);
    // The reply queued: wait until it can be sent.
    timeSliceResult sendReply() const;

    uniString::utf8 m_srcHost;
    uniString::utf8 m_srcAddress;
    int m_srcPort;
    uniString::utf8 m_password;
    sendState<state_t> m_out;
    uniString::utf8 m_lineBuffer;
    headReader m_head;
    unsigned long m_headerLines = 0; // every line counts, a repeated key too
    std::map<uniString::utf8, uniString::utf8> m_headers;
    state_t m_nextState; // the state after a header line
    std::vector<unsigned char> m_readBuffer;
};
