// protocol_quil2Source: one Quillon 2 source. Everything the encoder sends is a Quillon message;
// it logs in (a 2.1 encoder first asks for the cipher key of its enciphered password), describes
// its stream in configuration messages, creates the stream with standby and then feeds it with
// audio, metadata pieces, pass-through messages and intro and backup uploads until it leaves.
// Requests are answered with a message of the same type holding "ACK..." or "NAK...".
//
// Runs on one network thread from hand-over until it reports done or throws; that thread
// deletes it. The feeder shell (sourceStates) holds the socket and, once standby created the
// stream, the source's reference to it.
#pragma once

#include "foundation/uniString.h"
#include "protocols/quillon/quilMetadataAssembly.h"
#include "protocols/sourceStates.h"
#include "service/runner/sendState.h"
#include "service/stream/streamData.h"

#include <cstdint>
#include <string>
#include <vector>

class protocol_quil2Source : public sourceStates<protocol_quil2Source> {
public:
    // data and length: the first message as the sniffer read it; quillon20 for a 2.0 encoder
    // (its first message is the login; a 2.1 encoder's is the cipher request). acceptedAt: when
    // the connection was accepted; the login must be complete within the read time limit
    // counted from there, however slowly its bytes come.
    protocol_quil2Source(int socket, const uniString::utf8& host, const uniString::utf8& address,
                         int port, const unsigned char* data, unsigned long length, bool quillon20,
                         serviceSteadyTime acceptedAt = serviceSteadyNow());
    ~protocol_quil2Source() override;

    typedef quilMetadataAssembly::metadataEntry_t metadataEntry_t;
    typedef quilMetadataAssembly::metadataFragmentEntry_t metadataFragmentEntry_t;
    static unsigned int makeAssemblyTableIndex(unsigned short type, unsigned short id) {
        return quilMetadataAssembly::makeAssemblyTableIndex(type, id);
    }

    // The largest first message, and the size of the reply buffer.
    static constexpr unsigned long bufferSize = 16384;
    // Configuration messages are handled while at most this many NAKs were counted; past it
    // every message is answered "NAK:Sequence Error" and the connection closes.
    static constexpr int nakLimit = 99;

private:
    // Reading and replies (protocol_quil2Source.cpp).
    timeSliceResult state_GetPacket();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_CloseConnection();
    void loadAndSendMsg(const std::string& text, int type, state_t next);
    // loadAndSendMsg, then the wait until the reply can be sent.
    timeSliceResult sendReply(const std::string& text, int type, state_t next);
    // The reply to the message just read, with its type.
    timeSliceResult answer(const std::string& text, state_t next);
    // Arms the reader for the next message, which next then handles.
    timeSliceResult readNextMessage(state_t next);
    timeSliceResult waitToSendReply() const;
    uint16_t messageType() const;
    uint16_t payloadLength() const;
    const unsigned char* payload() const;
    bool debugOn() const;

    // Cipher exchange and login (protocol_quil2SourceLogin.cpp).
    timeSliceResult state_SendCrypto();
    timeSliceResult state_ConfirmPasswordGet();
    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_JudgePassword();
    // Too many attempts of the address wait already: the refusal, the password unjudged.
    timeSliceResult state_RefuseUnjudged();
    timeSliceResult refuseLogin(const uniString::utf8& logLine, const char* what);
    timeSliceResult outOfSequence(uint16_t expected);

    // Stream configuration (protocol_quil2SourceConfig.cpp).
    timeSliceResult state_StreamConfigurationGet();
    timeSliceResult state_StreamConfiguration();
    timeSliceResult configurationNAK(const uniString::utf8& logLine, const std::string& text);
    timeSliceResult storePair(const char* missingField, int& first, int& second);
    timeSliceResult storeMaxPayloadSize();
    timeSliceResult storeText(uniString::utf8& field, const char* debugName);
    timeSliceResult standby();
    // Creates the stream; throws the refusal of an unconfigured stream and creation failures.
    void createStream();

    // Data mode (protocol_quil2SourceData.cpp).
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_StreamData();
    void takeAudio();
    void takeMetadataPiece();
    timeSliceResult specialFileStart();
    void specialFileData();
    void replaceSpecialFile(const std::vector<unsigned char>& bytes);

    uniString::utf8 m_srcHost;
    uniString::utf8 m_srcAddress;
    int m_srcPort;
    // The framed reply and its sending; the buffer is allocated once per connection.
    std::vector<unsigned char> m_outBuffer;
    sendState<state_t> m_out;
    // The message being read: header, payload and trailer; capacity for the largest frame is
    // reserved once, so reading never allocates.
    std::vector<unsigned char> m_inBuffer;
    uint32_t m_specialFileBytesExpected = 0;
    std::vector<unsigned char> m_specialFileData;
    std::string m_specialFileType;
    int m_nakCount = 0;
    std::string m_expectedVersion;
    std::string m_version;
    uniString::utf8 m_userID;
    uniString::utf8 m_password;
    streamData::quilConfigData_t m_configData;
    uniString::utf8 m_cipherKey;
    bool m_flushCachedMetadata = false;
    quilMetadataAssembly m_metadataTable;
    // The assembly table dropped a document for lack of room (logged once per connection).
    bool m_reportedTableFull = false;
    state_t m_nextState; // the state that handles the message state_GetPacket reads
};
