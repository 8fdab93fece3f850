// protocol_larkspan2Client: one listener playing a stream as Quillon 2 messages over HTTP. The
// front door creates it with the parsed request; it finds the stream, is admitted by the
// statistics, answers with the flavour's 200 head (or a 404, 503 or 302 refusal) and then sends
// the metadata in force, the intro file, the stream's messages, and the backup file while no
// source feeds the stream. The 2.1 flavour reads the kx21 ring (3902 metadata), the 2.0 flavour
// the kx2 ring (3901 metadata).
//
// Runs on one network thread from hand-over until it reports done or throws; that thread
// deletes it. It owns the socket and, once attached, one reference to its stream. Other threads
// set its kick flag (clientProtocol) and wake it (stream writes, through its wake-up entry).
#pragma once

#include "foundation/threading.h"
#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"
#include "protocols/listenerBackupFile.h"
#include "protocols/listenerLimits.h"
#include "protocols/quillon/quilFrameTracker.h"
#include "protocols/sendPacer.h"
#include "service/clientProtocol.h"
#include "service/runnable.h"
#include "service/sendState.h"
#include "service/specialFileData.h"
#include "service/streamData.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <vector>

class protocol_larkspan2Client : public runnable, public clientProtocol {
public:
    protocol_larkspan2Client(int socket, const uniString::utf8& clientHost,
                             const uniString::utf8& clientAddress, int clientPort,
                             const HTTPRequestInfo& request, bool quil20);
    ~protocol_larkspan2Client() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

private:
    typedef timeSliceResult (protocol_larkspan2Client::*state_t)();
    typedef streamDataTypes::specialFileData::shared_bytes shared_bytes;

    // The stream operations of the flavour, chosen once at construction.
    struct flavour_t {
        streamData::ringBuffer_t (streamData::*ring)() const;
        uint32_t (streamData::*startPosition)() const;
        std::vector<unsigned char> (streamData::*metadata)(uint32_t) const;
        bool (streamData::*metadataIs)(uint32_t, const std::vector<unsigned char>&) const;
        bool (streamData::*schedule)(wakeUpEntry&, uint32_t);
        void (streamData::*unschedule)(wakeUpEntry&);
        const char* word; // in the log lines
    };
    static const flavour_t& flavourOf(bool quil20);

    // Attaching, replies, end (protocol_larkspan2Client.cpp).
    timeSliceResult state_AttachToStream();
    timeSliceResult state_Send();
    timeSliceResult state_Close();
    void queueSend(const unsigned char* data, unsigned long length, state_t afterwards);
    void buildOKReply();
    uniString::utf8 userAgent() const;
    void logW3C();
    void resetW3CSpan();

    // Streaming (protocol_larkspan2ClientStream.cpp).
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendCachedMetadata();
    timeSliceResult state_SendIntroFile();
    timeSliceResult state_Stream();
    timeSliceResult state_SendBackupFile();
    uint32_t resetReadPtr();
    void loadIntroFile();
    // The metadata in force at the read position, looked up before each send from the ring: a
    // change ends the access-log span.
    void noteMetadataInForce();
    // One send() of n bytes at data; advances position and the accounting by what went out.
    // False when the socket took nothing (it would block). No wait is built here: the caller
    // may not need one, and a socket set allocates.
    bool sendRun(const unsigned char* data, uint32_t n, uint32_t& position);
    timeSliceResult waitAfterSend(bool tookBytes) const;
    // One run of a file from offset, at most limit bytes; paced when a pacer is given.
    timeSliceResult sendFileRun(const shared_bytes& data, uint32_t& offset, uint32_t limit,
                                sendPacer* pacer);
    timeSliceResult waitForStreamData(time_t now);
    // The source is gone and the stream has a backup file: state_SendBackupFile is next.
    bool startBackupIfSourceGone();
    timeSliceResult waitToWrite(long seconds) const;
    timeSliceResult runAgain() const;
    void throwIfSendTimedOut(time_t now) const;

    int socket;
    uniString::utf8 clientHost;
    uniString::utf8 clientAddress;
    int clientPort;
    uniString::utf8 logPrefix;
    sendState<state_t> out; // the reply and the cached metadata; the stream goes out in sendRun
    long lastSendTime;
    time_t connectTime;
    listenerLimits limits; // of its stream, read at most once a second
    time_t w3cSpanStart;
    uint64_t w3cSpanBytes = 0;
    uint64_t totalBytes = 0;
    std::vector<unsigned char> currentMetadata;
    uniString::utf8 redirectReply;
    const bool quil20;
    const flavour_t& flavour;
    HTTPRequestInfo request;
    uniString::utf8 okReply;
    std::vector<unsigned char> cachedMetadata;
    uint32_t streamID = 1;
    uint32_t readPosition = 0;
    bool addedToStats = false;
    // The stream's intro and backup files as shared, immutable copies: a file replaced meanwhile
    // leaves the copy this listener is sending untouched.
    shared_bytes introData;
    uint32_t introOffset = 0;
    state_t state;
    streamData* stream = nullptr;

    // Where the messages sent so far stand: switches and restarts wait for a boundary.
    quilFrameTracker frames;
    listenerBackupFile backup{&streamDataTypes::specialFileData::kx2Data};
};
