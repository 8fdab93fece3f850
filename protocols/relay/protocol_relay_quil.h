// protocol_relay_quil: the Quillon relay feeder. It takes over the upstream connection from the
// relay connector once the upstream answered with a Quillon stream ("misc/quillon"), describes
// the local stream from the answer's Quillon headers (and, when they name no content type, from
// the type of the first audio message), creates it as its source and writes the
// upstream's Quillon messages into it: audio and pass-through metadata as they come, cacheable
// metadata once all pieces of a document are there. Its only message upstream is the NAK for a
// message type it does not know. When the connection fails it gives the stream up and schedules
// a new connector for the same stream configuration.
//
// Runs on one network thread from hand-over until it reports done (the stream was killed) or
// throws; that thread deletes it. The feeder shell (sourceStates) holds the socket and, once the
// stream exists, the source's reference to it.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"
#include "protocols/quillon/quilMetadataAssembly.h"
#include "protocols/relay/upstreamReader.h"
#include "protocols/sourceStates.h"
#include "service/runner/sendState.h"
#include "service/stream/streamInfo.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

class protocol_relay_quil : public sourceStates<protocol_relay_quil> {
public:
    // quillon20: the upstream speaks Quillon 2.0 (data type 1, no mime type); else 2.1 (data
    // type 2, the mime type in the content type's parentheses).
    protocol_relay_quil(bool quillon20, int socket, const config::streamConfig& stream,
                        const uniString::utf8& host, const uniString::utf8& address, int port,
                        const uniString::utf8& path,
                        const std::map<uniString::utf8, uniString::utf8>& headers,
                        std::vector<unsigned char> early = {});
    ~protocol_relay_quil() override;

    static unsigned int makeAssemblyTableIndex(unsigned short type, unsigned short id) {
        return quilMetadataAssembly::makeAssemblyTableIndex(type, id);
    }

private:
    timeSliceResult state_Initial();
    timeSliceResult state_HoldUntilAudio();
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_GetPacket();
    timeSliceResult state_StreamData();
    timeSliceResult state_SendBuffer();

    // What the message being read still lacks: 1 while its header is incomplete, else the rest
    // of its payload and trailer; throws when the header announces more than the upstream's limit.
    unsigned long bytesMessageLacks() const;
    void takeMetadataPiece(uint16_t type);
    // Frames text (and a zero byte) as one message of the type; when it does not fit the
    // upstream's payload limit whole, nothing is sent.
    timeSliceResult loadAndSendMsg(const char* text, uint16_t type, state_t followUp);
    // Reads the next message, then runs handler (state_StreamData while the stream exists).
    timeSliceResult waitForNextMessage(state_t handler = &protocol_relay_quil::state_StreamData);
    // Creates (or takes over) the stream as described; throws when a source holds it.
    void createStream();
    // The connection failed: the stream goes back, a new connector is scheduled.
    void failed() override;
    bool debugOn() const;

    config::streamConfig m_config;
    uniString::utf8 m_host;
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_path;
    std::map<uniString::utf8, uniString::utf8> m_headers;
    std::vector<unsigned char> m_sendBuffer; // one largest frame
    sendState<state_t> m_out;
    upstreamReader m_upstream;             // the bytes that came with the head, then the socket
    std::vector<unsigned char> m_inBuffer; // the message being read, from its sync byte on
    // The messages read before the first audio one while the stream's type is still unknown.
    std::vector<unsigned char> m_heldBeforeAudio;
    quilMetadataAssembly m_metadataTable;
    bool m_reportedTableFull = false;
    time_t m_startTime; // when the connector's reconnect wait is judged from
    streamDataTypes::quilConfigData_t m_configData;
    state_t m_followUp;
};
