// The Quillon 2 source's data mode, after standby, socket to the stream: one of the server's hot
// paths. Audio and pass-through messages go to the stream in the receive buffer itself, and on
// their way nothing allocates, logs above debug or holds a lock of its own (metadata pieces and
// uploads, which are rare, are copied and logged). The messages:
//   0x7000-0xFFFF audio -> all three rings      0x5000-0x6FFF pass-through -> Quillon rings only
//   0x3000-0x4FFF metadata piece -> assembled, the whole document to the stream (no answer)
//   0x1050 "intro:size" / "backup:size" upload start (2.1 only) -> "ACK" or a NAK
//   0x1051 upload bytes (no answer)             0x1006 flush -> "ACK"   0x1005 terminate
//   other types up to 0x1FFF -> "NAK:Unsupported packet type"; 0x2000-0x2FFF -> error line only
// Every line here is one a logged-in source can repeat with each message: they go through the
// flood limiter. Runs on the source's network thread.
#include "protocols/quillon/protocol_quil2Source.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "protocols/quillon/quil2SourceText.h"
#include "protocols/quillon/quilMetadataIntake.h"
#include "service/stream/quilMessage.h"
#include "service/stream/streamInfo.h"

namespace {

constexpr int quillon21Type = 2;

} // namespace

runnable::timeSliceResult protocol_quil2Source::state_StreamDataGet() {
    return readNextMessage(&protocol_quil2Source::state_StreamData);
}

runnable::timeSliceResult protocol_quil2Source::state_StreamData() {
    const uint16_t type = messageType();
    if (type >= quilType(quilMessageType::firstAudio)) {
        takeAudio();
        return state_StreamDataGet();
    }
    switch (static_cast<quilMessageType>(type)) {
    case quilMessageType::specialFileStart:
        return specialFileStart();
    case quilMessageType::specialFileData:
        specialFileData();
        return state_StreamDataGet();
    case quilMessageType::flush:
        logInfoLimited(logPrefix + " Flush cached metadata");
        stream->clearCachedMetadata();
        m_metadataTable.clear();
        return answer("ACK", &protocol_quil2Source::state_StreamDataGet);
    case quilMessageType::terminate: {
        logInfo(logPrefix + " Terminate");
        timeSliceResult result;
        result.done = true;
        return result;
    }
    default:
        break;
    }
    if (type >= quilType(quilMessageType::firstPassThrough)) {
        if (debugOn()) {
            logDebug(logPrefix + " Pass thru metadata");
        }
        stream->writeQuilPassThruData(m_inBuffer);
        return state_StreamDataGet();
    }
    if (type >= quilType(quilMessageType::firstMetadata)) {
        takeMetadataPiece();
        return state_StreamDataGet();
    }
    logErrorLimited("Unknown or out of sequence packet",
                    logPrefix + " Unknown or out of sequence packet " + stringUtil::tos(type));
    if (type < quilType(quilMessageType::firstUnanswered)) {
        return answer("NAK:Unsupported packet type", &protocol_quil2Source::state_StreamDataGet);
    }
    return state_StreamDataGet();
}

void protocol_quil2Source::takeAudio() {
    if (m_configData.mimeType.empty()) {
        m_configData.mimeType = streamDataTypes::contentTypeOfQuilAudio(messageType());
        if (!m_configData.mimeType.empty()) {
            stream->streamSetMimeType(m_configData.mimeType);
        }
    }
    stream->writeQuilData(m_inBuffer);
}

void protocol_quil2Source::takeMetadataPiece() {
    if (debugOn()) {
        logDebug(logPrefix + " Cacheable metadata");
    }
    quilMetadataIntake::takePiece(m_metadataTable, m_reportedTableFull, *stream, messageType(),
                                  payload(), payloadLength(), logPrefix);
}

runnable::timeSliceResult protocol_quil2Source::specialFileStart() {
    const std::string badPacket =
        " Bad quil packet " + stringUtil::tos(quilType(quilMessageType::specialFileStart));
    if (m_configData.type != quillon21Type) {
        return answer("NAK:Version Error", &protocol_quil2Source::state_StreamDataGet);
    }
    std::string kind;
    uint32_t size = 0;
    if (!quil2SourceText::readSpecialFileStart(quil2SourceText::payloadText(m_inBuffer), kind,
                                               size)) {
        ++m_nakCount;
        logErrorLimited(logPrefix + badPacket + ". Parse error.");
        return answer("NAK:Parse Error", &protocol_quil2Source::state_StreamDataGet);
    }
    if (kind != "intro" && kind != "backup") {
        ++m_nakCount;
        logErrorLimited(logPrefix + badPacket + " Special file type (" +
                        quil2SourceText::forLog(kind) + ") is not supported");
        return answer("NAK:Type Error", &protocol_quil2Source::state_StreamDataGet);
    }
    m_specialFileType = kind;
    m_specialFileBytesExpected = size;
    if (size > globalConfig.maxSpecialFileSize()) {
        ++m_nakCount;
        logErrorLimited("Bad special file size", logPrefix + " Bad special file size " +
                                                     stringUtil::tos(size) + ". Parse error.");
        m_specialFileBytesExpected = 0;
        return answer("NAK:Size Error", &protocol_quil2Source::state_StreamDataGet);
    }
    m_specialFileData.clear();
    if (size == 0) {
        logInfoLimited(logPrefix + " Clearing " + kind + " file.");
        replaceSpecialFile(std::vector<unsigned char>());
    } else {
        logInfoLimited("Beginning file transfer", logPrefix + " Beginning " + kind +
                                                      " file transfer of size " +
                                                      stringUtil::tos(size));
    }
    return answer("ACK", &protocol_quil2Source::state_StreamDataGet);
}

void protocol_quil2Source::specialFileData() {
    if (m_configData.type != quillon21Type || m_specialFileBytesExpected == 0) {
        return;
    }
    uint32_t take = payloadLength();
    if (take > m_specialFileBytesExpected) {
        logWarningLimited(logPrefix + " Received too many bytes during special file transfer for " +
                          m_specialFileType + ". Data will be truncated");
        take = m_specialFileBytesExpected;
    }
    m_specialFileData.insert(m_specialFileData.end(), payload(), payload() + take);
    m_specialFileBytesExpected -= take;
    if (m_specialFileBytesExpected != 0) {
        return;
    }
    replaceSpecialFile(m_specialFileData);
    m_specialFileData.clear();
    m_specialFileData.shrink_to_fit();
    logInfoLimited(logPrefix + " " + m_specialFileType + " file transfer complete.");
}

void protocol_quil2Source::replaceSpecialFile(const std::vector<unsigned char>& bytes) {
    streamData::specialFileData& file =
        m_specialFileType == "intro" ? stream->getIntroFile() : stream->getBackupFile();
    file.replaceData(bytes, stream->streamMaxQuilPayloadSize(), stream->streamQuilDataType());
}
