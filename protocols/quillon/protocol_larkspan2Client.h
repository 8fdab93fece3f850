// protocol_larkspan2Client: one listener playing a stream as Quillon 2 messages over HTTP. The
// front door creates it with the parsed request; through its shell (listenerSession) it finds
// the stream and is admitted by the statistics, answers with the flavour's 200 head (or a 404,
// 503 or 302 refusal) and then sends
// the metadata in force, the intro file, the stream's messages, and the backup file while no
// source feeds the stream. Both flavours frame the stream's one ring as Quillon messages
// (quilFramer); the 2.1 flavour gets the 0x3902 metadata, the 2.0 flavour the 0x3901.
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
#include "protocols/quillon/quilFrameTracker.h"
#include "protocols/sendPacer.h"
#include "service/stream/quilFramer.h"
#include "service/stream/specialFileData.h"
#include "service/stream/streamData.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

class protocol_larkspan2Client : public listenerStates<protocol_larkspan2Client> {
public:
    protocol_larkspan2Client(int socket, const uniString::utf8& clientHost,
                             const uniString::utf8& clientAddress, int clientPort,
                             const HTTPRequestInfo& request, bool quil20);
    ~protocol_larkspan2Client() override;

private:
    friend class listenerStates<protocol_larkspan2Client>; // calls its ring and backup steps
    typedef streamDataTypes::specialFileData::shared_bytes shared_bytes;

    // The shell's hooks.
    uniString::utf8 w3cTitle() const override;
    void leaveWakeUpList(streamData& stream) override;

    // Attaching, replies, end (protocol_larkspan2Client.cpp).
    timeSliceResult state_AttachToStream();
    void buildOKReply();

    // Streaming (protocol_larkspan2ClientStream.cpp).
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendCachedMetadata();
    timeSliceResult state_SendIntroFile();
    timeSliceResult state_Stream();
    timeSliceResult state_SendBackupFile();
    uint32_t resetReadPtr();
    // Back to the ring from a file (leftAt: where the listener left it for the backup file).
    void backToRing(std::optional<uint32_t> leftAt);
    void loadIntroFile();
    // The metadata in force at the read position, looked up before each send from the ring: a
    // change ends the access-log span.
    void noteMetadataInForce();
    // The writer overwrote the rest of the message being sent and no copy of it is kept: the
    // player could not find its way in what it would get, so the listener ends.
    [[noreturn]] void throwRestOverwritten() const;
    // A send stopped inside a message: the rest of it (plan bytes from sent to cutEnd) is copied
    // out of the ring at once, so that it can be finished after the writer overwrote it there.
    void keepRestOfMessage(const quilFramer::plan_t& plan, uint32_t sent, uint32_t cutEnd,
                           uint32_t ringFrom);
    // The rest of the message a send stopped inside goes out from the copy.
    timeSliceResult sendRestOfMessage();
    // One sendmsg() of the plan: returns the bytes that went out, fed to the frame tracker and
    // counted.
    uint32_t sendPlan(const quilFramer::plan_t& plan);
    // One send() of n bytes at data; advances position and the accounting by what went out.
    // False when the socket took nothing (it would block).
    bool sendRun(const unsigned char* data, uint32_t n, uint32_t& position);
    // One run of a file from offset, at most limit bytes, after the end of the metadata's W3C
    // span (the shell's sendFileRun, paced when a pacer is given).
    timeSliceResult sendFileMessages(const shared_bytes& data, uint32_t& offset, uint32_t limit,
                                     sendPacer* pacer);
    // The shell's file step: one send of n file bytes, offset advanced by what went out.
    bool sendFileBytes(const unsigned char* data, uint32_t n, uint32_t& offset);
    // Nothing to send: the wait for a write beyond seen, or for an in-band item added after the
    // plan counted inBandSeen of them.
    timeSliceResult waitForStreamData(uint32_t seen, uint64_t inBandSeen);
    // The wait, unless an in-band item came since the plan counted inBandSeen of them: then the
    // listener leaves the wake-up list and looks again.
    timeSliceResult lookAgainIfInBandCame(timeSliceResult wait, uint64_t inBandSeen);
    // The source is gone and the stream has a backup file: state_SendBackupFile is next.
    bool startBackupIfSourceGone();

    std::vector<unsigned char> currentMetadata;
    const bool quil20;
    // The flavour's metadata form and the reading of the ring as messages.
    const uint8_t form;
    quilFramer framer;
    HTTPRequestInfo request;
    uniString::utf8 okReply;
    std::vector<unsigned char> cachedMetadata;
    // The stream's intro and backup files as shared, immutable copies: a file replaced meanwhile
    // leaves the copy this listener is sending untouched.
    shared_bytes introData;
    uint32_t introOffset = 0;

    // Where the messages sent so far stand: switches and restarts wait for a boundary.
    quilFrameTracker frames;
    // The rest of the message a send stopped inside (restSent of its bytes went out from the
    // copy); room for it is taken then, and let go once the message is finished.
    std::vector<unsigned char> rest;
    size_t restSent = 0;
    listenerBackupFile backup{&streamDataTypes::specialFileData::kx2Data};
};
