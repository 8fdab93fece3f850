// protocol_RTMPClient: one player listening over RTMP. The sniffer creates it at
// the player's first byte (C0, 0x03). It applies the access rules every listener passes (ban
// list, reserved-only mode, admission by the statistics against stream 1's listener limit) and
// closes a refused peer without a byte; then it runs the handshake, answers connect,
// createStream and play, tolerates the other commands players send around play, and sends audio
// messages from the process-wide media file (rtmpMediaFile) until it runs short.
//
// Runs on one network thread from hand-over until it reports done or throws; that thread
// deletes it. It owns the socket; once admitted it holds a statistics record and has (re)opened
// the shared media file, which its end closes. Other threads set its kick flag
// (clientProtocol). It attaches to no stream and writes no W3C line.
#pragma once

#include "foundation/threading.h"
#include "foundation/uniString.h"
#include "protocols/listenerLimits.h"
#include "protocols/rtmp/rtmpChunkStream.h"
#include "protocols/rtmp/rtmpMessage.h"
#include "service/clientProtocol.h"
#include "service/runnable.h"
#include "service/sendState.h"

#include <cstdint>
#include <ctime>
#include <vector>

class AMFEncoding;

class protocol_RTMPClient : public runnable, public clientProtocol {
public:
    using message = rtmpMessage;

    protocol_RTMPClient(int socket, const uniString::utf8& hostName, const uniString::utf8& address,
                        int port, unsigned char firstByte);
    ~protocol_RTMPClient() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // The inbound buffer: every message, headers included, must fit it whole.
    static constexpr int inboundBufferSize = 16384;
    // Both chunk sizes; the client's Set Chunk Size is not honoured.
    static constexpr int chunkSize = 128;
    // Media bytes per audio message, behind the two audio tag header bytes.
    static constexpr size_t mediaPieceSize = 1022;
    // The listener limit and the reserved-only rule of this stream apply to RTMP listeners.
    static constexpr unsigned long statsStreamID = 1;

private:
    typedef timeSliceResult (protocol_RTMPClient::*state_t)();

    // Access rules and the handshake (protocol_RTMPClient.cpp).
    timeSliceResult state_CheckAccess();
    timeSliceResult state_SendS0();
    timeSliceResult state_SendS1();
    timeSliceResult state_WaitForC1();
    timeSliceResult state_GotC1();
    timeSliceResult state_SendS2();
    timeSliceResult state_WaitForC2();
    timeSliceResult state_GotC2();
    timeSliceResult state_RecvFixedAmt();
    // The one sending state: sends what out holds, then runs the state queued with it.
    timeSliceResult state_Send();

    // The message loop (protocol_RTMPClientMessages.cpp).
    timeSliceResult state_WaitForMessage();
    timeSliceResult state_RecvMsg();
    timeSliceResult state_GotMessage();
    timeSliceResult handle_USER_CONTROL_message();
    long recvData(message& into);

    // Commands and audio (protocol_RTMPClientCommands.cpp).
    timeSliceResult handle_AMF0_message();
    timeSliceResult handle_AMF0_connect(const AMFEncoding& command);
    timeSliceResult handle_AMF0_createStream(const AMFEncoding& command);
    timeSliceResult handle_AMF0_play(const AMFEncoding& command);
    timeSliceResult handle_AMF0_tolerated(const AMFEncoding& command);
    timeSliceResult state_SendConnectResponse();
    timeSliceResult state_SendAudio();

    // Appends the message's chunks to out (with rtmpclientdebug, after a debug line).
    void sendMessage(const message& m, uint32_t timestamp, int outChunkSize,
                     std::vector<unsigned char>& out);
    void sendMessageBytes(uint8_t typeId, uint32_t timestamp, int outChunkSize,
                          const unsigned char* payload, size_t length,
                          std::vector<unsigned char>& out, int chunkStreamId, int messageStreamId);
    // Replies to the current message, on its chunk stream and message stream.
    void appendReply(uint8_t typeId, const std::vector<unsigned char>& payload, uint32_t time);
    // Hands the bytes to state_Send, then afterwards; sendBuffer does so with the send buffer.
    timeSliceResult sendBytes(const unsigned char* data, size_t length, state_t afterwards);
    timeSliceResult sendBuffer(state_t afterwards);
    // Sets up the fixed read of one handshake block into the emptied inbound buffer.
    timeSliceResult readHandshakeBlock(state_t afterwards);
    uint32_t millisecondsSinceEpoch() const;

    bool refusedByAccessRules();
    timeSliceResult runAgain() const;
    timeSliceResult closeConnection() const;
    void debugState(const char* stateName) const;

    int socket;
    uniString::utf8 peerHostName;
    uniString::utf8 peerAddress;
    int peerPort;
    uniString::utf8 logPrefix;
    unsigned char serverVersion = 3;
    std::vector<unsigned char> c1Copy;
    std::vector<unsigned char> handshakeSend;
    std::vector<unsigned char> inbound;
    int fillCount = 0;
    int fixedReadTarget = 0;
    message currentMessage;
    std::vector<unsigned char> sendBuf;
    uint32_t epoch;
    uint32_t c1ReceiptTime = 0;
    long lastActivity;
    time_t startTime;
    // Stream 1's listener time wherever it is set for stream 1 (0 there switches the limit
    // off), else the server-wide one.
    listenerLimits limits;
    rtmpChunkStream chunks;
    int clientAckWindow = -1;
    int clientBufferLength = -1;
    int objectEncoding = 0;
    state_t state;
    state_t nextState;
    sendState<state_t> out;

    // The chunk stream and message stream of the play command, which the audio goes out on.
    int playChunkStreamId = -1;
    int playMessageStreamId = -1;
    // One audio message's payload: the tag header bytes, then a piece of the media file.
    unsigned char audioPayload[2 + mediaPieceSize];

    bool admitted = false; // holds a statistics record and opened the media file
    bool audioStarted = false;
    static constexpr long firstAudioWaitMicroseconds = 1000;
};
