// protocol_relay_larkspan: the v1 relay feeder. It takes over the upstream connection from the
// relay connector once the upstream answered with a v1 stream, creates the local stream as its
// source and writes the upstream's audio into it; when the upstream announced an icy-metaint, a
// metadata block follows every that many audio bytes, and each block's title becomes the
// stream's current title. It never sends anything upstream. When the connection fails it gives
// the stream up and schedules a new connector for the same stream configuration.
//
// Runs on one network thread from hand-over until it reports done (the stream was killed) or
// throws; that thread deletes it. The feeder shell (sourceStates) holds the socket and, once the
// stream exists, the source's reference to it.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"
#include "protocols/relay/upstreamReader.h"
#include "protocols/sourceStates.h"

#include <ctime>
#include <map>
#include <vector>

class protocol_relay_larkspan : public sourceStates<protocol_relay_larkspan> {
public:
    protocol_relay_larkspan(int socket, const config::streamConfig& stream,
                            const uniString::utf8& serverName, const uniString::utf8& serverAddress,
                            int port, const uniString::utf8& path,
                            const std::map<uniString::utf8, uniString::utf8>& headers,
                            std::vector<unsigned char> early = {});
    ~protocol_relay_larkspan() override;

    // The bytes one receive call takes at most (one buffer, allocated once). A longer metadata
    // interval is read in several receives, none of which crosses the metadata point.
    static constexpr unsigned long readBufferSize = 32768;
    // The audio one time slice takes at most, so that a fast upstream leaves the other
    // connections of its network thread their turn.
    static constexpr unsigned long maxAudioPerSlice = 65536;

private:
    timeSliceResult state_Initial();
    timeSliceResult state_GetStreamData();
    timeSliceResult state_GetMetadata();

    // Up to wanted bytes from the upstream into the read buffer: how many it took, or 0 when
    // nothing waits now (an interrupted receive is made again); the close and errors throw.
    unsigned long receiveUpstream(unsigned long wanted);
    // The metadata block is complete: its title, if it has one, is the stream's title.
    void storeMetadataBlock();
    // Ends a slice that has more to read: at once while bytes that came with the head are left,
    // else when the socket is readable.
    timeSliceResult readOnNextPass(long limit) const;
    // The connection failed: the stream goes back, a new connector is scheduled.
    void failed() override;

    config::streamConfig m_config;
    uniString::utf8 m_serverName;
    uniString::utf8 m_serverAddress;
    int m_port;
    uniString::utf8 m_path;
    std::map<uniString::utf8, uniString::utf8> m_headers;
    int m_metadataInterval = 0; // 0: no metadata blocks
    int m_audioCount = 0;       // audio bytes since the last metadata block
    int m_metadataLeft = -1;    // bytes of the block still to come; -1 before its length byte
    uniString::utf8 m_metadataBuffer;
    time_t m_startTime;        // when the connector's reconnect wait is judged from
    upstreamReader m_upstream; // the bytes that came with the head, then the socket
    std::vector<unsigned char> m_readBuffer;
};
