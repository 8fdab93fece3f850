// protocol_larkspan1Client: one listener playing a stream over the v1 (HTTP/ICY) protocol. The
// front door creates it with the parsed request; through its shell (listenerSession) it finds
// the stream and is admitted by the statistics, answers with the ICY 200 head (or a 401, 503 or
// 302 refusal) and then sends the intro file, the stream's audio with ICY metadata blocks when
// asked for, and the backup file while no source feeds the stream.
//
// Runs on one network thread from hand-over until it reports done or throws; that thread
// deletes it. Its shell owns the socket and, once attached, one reference to its stream. Other
// threads set its kick flag (clientProtocol) and wake it (stream writes, through its wake-up
// entry).
#pragma once

#include "foundation/threading.h"
#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"
#include "protocols/listenerBackupFile.h"
#include "protocols/listenerStates.h"
#include "protocols/sendPacer.h"
#include "service/stream/specialFileData.h"
#include "service/stream/streamInfo.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <sys/types.h>
#include <vector>

class streamData;

class protocol_larkspan1Client : public listenerStates<protocol_larkspan1Client> {
public:
    protocol_larkspan1Client(int socket, const uniString::utf8& host,
                             const uniString::utf8& address, int port,
                             const HTTPRequestInfo& request);
    ~protocol_larkspan1Client() override;

private:
    friend class listenerStates<protocol_larkspan1Client>; // calls its ring and backup steps

    timeSliceResult state_AttachToStream();
    // Streaming (protocol_larkspan1ClientStream.cpp).
    timeSliceResult state_InitiateStream();
    timeSliceResult state_Stream();
    timeSliceResult state_SendIntroFile();
    timeSliceResult state_SendBackupFile();

    uint32_t resetReadPtr();
    // The ICY block due at a boundary for entry, as bytes the entry (or a constant) keeps.
    struct icyBlock_t {
        const unsigned char* data;
        size_t size;
    };
    icyBlock_t
    icyBlockFor(const std::shared_ptr<const streamDataTypes::kx1MetadataEntry>& entry) const;
    // entry's block went out (or began to): the interval starts again.
    void noteICYMetadataSent(std::shared_ptr<const streamDataTypes::kx1MetadataEntry> entry);
    // Queues entry's block, then nextState.
    void sendICYMetadata(std::shared_ptr<const streamDataTypes::kx1MetadataEntry> entry);
    void loadIntroFile();

    // Parts of the states.
    void buildOKReply();
    // The shared sending step: one send() of n audio bytes; position is what it advances.
    // sent receives the bytes the socket took; false when it took none (it would block). No
    // wait is built here: the caller may not need one, and a socket set allocates.
    bool sendAudio(const unsigned char* data, uint32_t n, uint32_t& position, uint32_t& sent);
    // The same for a run that crosses a metadata boundary toBoundary bytes in: one send of those
    // bytes, the block due there and after bytes more; sent counts the audio bytes. A block the
    // socket took only part of is queued (state_Send, then state_Stream).
    bool sendAudioAcrossBlock(const unsigned char* data, uint32_t toBoundary, uint32_t after,
                              uint32_t& position, uint32_t& sent);
    // The bytes of the stream one send takes of the readable ones at the position, how far
    // into them the metadata block due falls (length when none does), and whether it falls
    // within them or where they end (its block then goes with them).
    struct icyRun_t {
        uint32_t length;
        uint32_t toBoundary;
        bool crossesBoundary;
    };
    icyRun_t runOf(uint32_t readable) const;
    // One send of the run from the ring's data at the position, its block with it.
    bool sendRun(const unsigned char* data, const icyRun_t& run, uint32_t& sent);
    // n audio bytes went out: the byte counts, the interval and position advance.
    void countAudio(uint32_t n, uint32_t& position);
    // The intro and backup files' sending step past their own checks: the due metadata block
    // (returning to comeBack) or one run of data from offset (the shell's sendFileRun, paced
    // when a pacer is given).
    timeSliceResult sendFileBlockOrRun(const streamDataTypes::specialFileData::shared_bytes& data,
                                       uint32_t& offset, state_t comeBack,
                                       sendPacer* pacer = nullptr);
    // The shell's file step: one send of n file bytes, offset advanced by what went out.
    bool sendFileBytes(const unsigned char* data, uint32_t n, uint32_t& offset);
    // The source is gone: starts the backup file when the stream has one (true).
    bool startBackupIfSourceGone();
    // Nothing more to send: the backup file when the source is gone, else (after the time-out
    // check) sleep until the stream's next write, the source's loss or the stream's death wakes
    // the listener.
    timeSliceResult waitForStreamData();
    // No audio to send: the block due at the position alone, else waitForStreamData.
    timeSliceResult sendDueBlockOrWait();
    bool metadataDue() const;

    // The shell's hooks: the title of the span is the last block's text's.
    uniString::utf8 w3cTitle() const override;
    void leaveWakeUpList(streamData& stream) override;

    uniString::utf8 currentMetadata;
    HTTPRequestInfo request;
    uniString::utf8 okReply;
    // The metadata record whose block went out last (and is going out).
    std::shared_ptr<const streamDataTypes::kx1MetadataEntry> metadataEntry;
    bool wantsMetadata = false;
    uint32_t metaint = 0;
    uint32_t bytesSinceMetadata = 0;
    // The stream's intro and backup files as shared, immutable copies: a file replaced meanwhile
    // leaves the copy this listener is sending untouched.
    streamDataTypes::specialFileData::shared_bytes introData;
    uint32_t introOffset = 0;
    listenerBackupFile backup{&streamDataTypes::specialFileData::kx1Data};
    state_t nextState; // the state a metadata block returns to (sendICYMetadata)
};
