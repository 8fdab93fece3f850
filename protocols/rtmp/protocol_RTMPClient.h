// protocol_RTMPClient: one player listening over RTMP. The sniffer creates it at the player's
// first byte (C0, 0x03). It closes a peer the server-wide ban list refuses without a byte, runs
// the handshake, answers connect and createStream, tolerates the other commands players send
// around play, and at play finds the stream the play names and, through its shell
// (listenerSession), is admitted and counted as a listener of that stream. Then it sends the
// stream's audio from its ring as whole frames (rtmpAudioFramer), woken by the stream's writes,
// the backup file while the source is gone, or, with rtmpmediafile set, the process-wide media
// file instead (rtmpMediaFile); files go out at the pace of their audio.
//
// Runs on one network thread from hand-over until it reports done or throws; that thread
// deletes it. Its shell owns the socket and, once attached, one reference to its stream; a
// listener playing the media file has (re)opened the shared handle, which its end closes. Other
// threads set its kick flag (clientProtocol) and wake it (stream writes, through its wake-up
// entry).
#pragma once

#include "foundation/uniString.h"
#include "protocols/listenerBackupFile.h"
#include "protocols/listenerStates.h"
#include "protocols/rtmp/rtmpAudioFramer.h"
#include "protocols/rtmp/rtmpChunkStream.h"
#include "protocols/rtmp/rtmpMessage.h"
#include "protocols/sendPacer.h"
#include "service/runner/serviceClock.h"
#include "service/runner/silenceTimer.h"
#include "service/stream/specialFileData.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

class AMFEncoding;
class streamData;

class protocol_RTMPClient : public listenerStates<protocol_RTMPClient> {
public:
    using message = rtmpMessage;

    // acceptedAt: when the connection was accepted; the handshake and the commands up to play
    // must arrive within the read time limit counted from there (on the steady clock, below the
    // second).
    protocol_RTMPClient(int socket, const uniString::utf8& hostName, const uniString::utf8& address,
                        int port, unsigned char firstByte,
                        serviceSteadyTime acceptedAt = serviceSteadyNow());
    ~protocol_RTMPClient() override;

    // The inbound buffer: every message, headers included, must fit it whole.
    static constexpr int inboundBufferSize = 16384;
    // Both chunk sizes; the client's Set Chunk Size is not honoured.
    static constexpr int chunkSize = 128;
    // The bytes of audio messages one turn sends at most: what one gather of a 320 kbit/s
    // stream needs, with its chunk headers (a burst or a catch-up takes several turns).
    static constexpr size_t maxAudioRun = 8192;
    // The longest user agent (the connect command's flashVer) kept for the statistics.
    static constexpr size_t maxUserAgent = 256;

private:
    friend class listenerStates<protocol_RTMPClient>; // calls its ring and backup steps

    // After play, the player's messages are read every slice (a deleteStream or closeStream
    // ends the play), and a stream's death is announced to the player before the close
    // (protocol_RTMPClientEnd.cpp).
    timeSliceResult timeSlice() override;

    // What the inbound buffer holds at most after play: the messages a player sends while it
    // plays (acknowledgements, pings, the commands that end the play) are small.
    static constexpr int inboundAfterPlay = 1024;
    // How long the close waits for the player to close its side once the end is announced.
    static constexpr long endGraceSeconds = 2;

    // The end of the play (protocol_RTMPClientEnd.cpp).
    // Reads and handles what the player sent since; true when it ended the play.
    bool readAfterPlay();
    timeSliceResult announceEnd();
    timeSliceResult state_WaitForPeerClose();
    // Runs the current state, a hang-up ending the listener as the shell's slice does.
    timeSliceResult runState();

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

    // The message loop (protocol_RTMPClientMessages.cpp).
    timeSliceResult state_WaitForMessage();
    timeSliceResult state_RecvMsg();
    timeSliceResult state_GotMessage();
    timeSliceResult handle_USER_CONTROL_message();
    bool recvData(message& into);
    // Reads what the socket has into the inbound buffer from fillCount, up to target bytes in
    // all, under the read limit counted from the accept (" Timeout waiting for data" once it
    // has passed).
    void receiveSinceAccept(int target);
    // What is left of that limit: the wait for the peer's next bytes.
    timeSliceResult waitForPeerBytes() const;

    // Commands (protocol_RTMPClientCommands.cpp).
    timeSliceResult handle_AMF0_message();
    timeSliceResult handle_AMF0_connect(const AMFEncoding& command);
    timeSliceResult handle_AMF0_createStream(const AMFEncoding& command);
    timeSliceResult handle_AMF0_play(const AMFEncoding& command);
    timeSliceResult handle_AMF0_tolerated(const AMFEncoding& command);
    timeSliceResult state_SendConnectResponse();

    // Audio (protocol_RTMPClientAudio.cpp).
    timeSliceResult state_InitiateStream();
    timeSliceResult state_Stream();
    timeSliceResult state_SendBackupFile();
    timeSliceResult state_InitiateMediaFile();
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
    // The access rules of the play's stream, and the refusals of play.
    bool refusedAtPlay(uint32_t id);
    timeSliceResult refusePlay();
    void startPlaying(bool fromMediaFile, uint32_t time);
    timeSliceResult refuseUncarried(const rtmpAudioFrames::frameInfo_t& info, uint32_t time);
    // After the framer's emit: the refusal when it stopped at a frame RTMP cannot carry.
    bool stoppedAtUncarried(timeSliceResult& result);

    // Parts of the audio states.
    void resetReadPtr();
    // Back from the backup file to the stream (state_Stream next).
    void backToLiveStream();
    // The thread's buffer the ring's bytes are framed in.
    static unsigned char* ringScratch();
    // Copies up to a framer's run of what the ring holds from the read position on (across the
    // ring's end) to to, n bytes; false when the reader was lapped or the writer overtook the
    // copy (the read position then starts again).
    bool copyFromRing(unsigned char* to, size_t& n);
    // The thread's buffer a turn's audio messages are built in.
    static std::vector<unsigned char>& audioRun();
    // One send of a turn's audio messages; what the socket did not take is copied to the send
    // buffer and queued, coming back to comeBack. False when it took nothing.
    bool sendAudioMessages(const std::vector<unsigned char>& run, state_t comeBack);
    // Back from a queued send: the send buffer's room goes.
    void releaseSendBuffer();
    // The source is gone: starts the backup file when the stream has one (true).
    bool startBackupIfSourceGone();
    // The paced file step shared by the backup and the media file: emits what the pace
    // allows, sends it, or says how long to wait.
    timeSliceResult sendPacedFrames(bool atEnd, state_t comeBack, bool wakeOnStream,
                                    const unsigned char* data = nullptr, size_t n = 0,
                                    size_t* taken = nullptr);
    void noteTitle();

    // The shell's hooks: the title of the span is the stream's title at the read position.
    uniString::utf8 w3cTitle() const override;
    void leaveWakeUpList(streamData& stream) override;

    void debugState(const char* stateName) const;

    silenceTimer sinceAccept; // the handshake's and the commands' read limit counts from here
    unsigned char serverVersion = 3;
    std::vector<unsigned char> c1Copy;
    std::vector<unsigned char> handshakeSend;
    std::vector<unsigned char> inbound;
    int fillCount = 0;
    int fixedReadTarget = 0;
    message currentMessage;
    std::vector<unsigned char> sendBuf; // replies; the audio the socket has not taken yet
    uint32_t epoch;
    uint32_t c1ReceiptTime = 0;
    rtmpChunkStream chunks;
    int clientAckWindow = -1;
    int clientBufferLength = -1;
    int objectEncoding = 0;
    // The connect's application and tcUrl: what a play without a name names.
    uniString::utf8 connectApplication;
    uniString::utf8 connectTcUrl;
    state_t nextState;

    // The chunk stream and message stream of the play command, which the audio goes out on.
    int playChunkStreamId = -1;
    int playMessageStreamId = -1;
    std::unique_ptr<rtmpAudioFramer> framer; // from play on
    listenerBackupFile backup{&streamDataTypes::specialFileData::kx1Data};
    // A file's pace, in milliseconds of audio: the audio sent may run ahead of the time since
    // the file began by the pacer's head start.
    sendPacer filePacer;
    bool mediaFileOpened = false;
    bool mediaFileEnded = false;
    bool endAnnounced = false;
    bool closingOwnSide = false;
    silenceTimer sinceEndAnnounced;
    // The title in force at the read position, looked at once a second at most.
    uniString::utf8 currentTitle;
    time_t titleCheckedAt = 0;
};
