// A stream's information: filled from a v1 source's headers or a Quillon source's announced
// configuration, compared with a returning source's format, and read field by field. Every
// access holds the stream lock; callers run on any thread.
#include "service/stream/streamData.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "service/stream/quilMessage.h"

#include <algorithm>
#include <climits>

namespace {

// A v1 stream's Quillon messages carry the largest payload.
constexpr int kx1MaxPayloadSize = static_cast<int>(quilMaxPayload);

// Kilobits per second as bits per second, saturating instead of overflowing.
int kilobitsToBits(int kilobits) {
    long long const bits = static_cast<long long>(kilobits) * 1000;
    return static_cast<int>(std::clamp<long long>(bits, INT_MIN, INT_MAX));
}

// A peer may announce any maximum payload; a frame never carries more than 16377 bytes.
int clampedMaxPayload(int announced) {
    return std::clamp(announced, 0, kx1MaxPayloadSize);
}

} // namespace

void streamData::_fillSourceArguments(sourceDescription_t const& source) {
    m_streamInfo.allowPublicRelay = source.allowPublicRelay;
    m_streamInfo.maxUsers = source.maxUsers;
    m_streamInfo.authHash = source.authHash;
    m_streamInfo.streamURL = source.streamURL;
    m_streamInfo.sourceAddress = source.sourceAddress;
    m_streamInfo.sourcePort = source.sourcePort;
    m_streamInfo.relayURL = source.relayURL;
}

// The public override of the configuration, then the Quillon data type; the caller holds the
// stream lock.
void streamData::_applyPublicOverrideAndDataType(unsigned long id) {
    uniString::utf8 const rule =
        stringUtil::toLower(globalConfig.effective_stream_publicServer(id));
    if (rule == "always") {
        m_streamInfo.isPublic = true;
    } else if (rule == "never") {
        m_streamInfo.isPublic = false;
    }
    m_streamInfo.quilDataType = streamDataTypes::quilDataTypeFor(m_streamInfo.contentType);
    if (m_streamInfo.contentType.empty()) {
        logWarning("Content type of stream " + stringUtil::tos(id) +
                   " is empty. Intro and backup files may not work.");
    }
}

void streamData::_kx1HeadersToStreamInfo(unsigned long id, headerMap_t const& headers,
                                         sourceDescription_t const& source) {
    stackLock guard(m_stateLock);
    _fillSourceArguments(source);
    uniString::utf8 const none;
    m_streamInfo.name = mapGet(headers, "icy-name", none);
    m_streamInfo.genre = mapGet(headers, "icy-genre", none);
    m_streamInfo.bitrate = mapGet(headers, "icy-br", 0);
    m_streamInfo.url = mapGet(headers, "icy-url", none);
    m_streamInfo.parleyContact = mapGet(headers, "icy-parley", none);
    m_streamInfo.pagerlyContact = mapGet(headers, "icy-pagerly", none);
    m_streamInfo.irc = mapGet(headers, "icy-irc", none);

    // The source's type; else, taking the stream over, the type it had; else MPEG audio, what a
    // v1 source sends when it names nothing.
    m_streamInfo.contentType = streamDataTypes::contentTypeAfterTakeover(
        m_streamInfo.contentType,
        streamDataTypes::v1ContentType(mapGet(headers, "content-type", none)));
    if (m_streamInfo.contentType.empty()) {
        m_streamInfo.contentType = "audio/mpeg";
    }
    m_streamInfo.isPublic = mapGet(headers, "icy-pub", false);
    m_streamInfo.reset = mapGet(headers, "icy-reset", false);
    m_streamInfo.prebuffer = mapGet(headers, "icy-prebuffer", 0);

    m_streamInfo.sourceType = 0;
    m_streamInfo.avgBitrate = kilobitsToBits(m_streamInfo.bitrate);
    m_streamInfo.maxBitrate = m_streamInfo.avgBitrate;
    m_streamInfo.maxPayloadSize = kx1MaxPayloadSize;
    _applyPublicOverrideAndDataType(id);
}

void streamData::_quilConfigToStreamInfo(unsigned long id, quilConfigData_t const& configData,
                                         sourceDescription_t const& source) {
    stackLock guard(m_stateLock);
    _fillSourceArguments(source);
    m_streamInfo.name = configData.icyName;
    m_streamInfo.genre = configData.icyGenre;
    m_streamInfo.bitrate = configData.avgBitrate / 1000;
    m_streamInfo.url = configData.icyURL;
    m_streamInfo.parleyContact.clear();
    m_streamInfo.pagerlyContact.clear();
    m_streamInfo.contentType =
        streamDataTypes::contentTypeAfterTakeover(m_streamInfo.contentType, configData.mimeType);
    m_streamInfo.isPublic = configData.icyPub != 0;
    m_streamInfo.reset = false;
    m_streamInfo.prebuffer = 0;
    m_streamInfo.sourceType = configData.type;
    m_streamInfo.avgBitrate = configData.avgBitrate;
    m_streamInfo.maxBitrate = configData.maxBitrate;
    m_streamInfo.maxPayloadSize = clampedMaxPayload(configData.maxPayloadSize);
    _applyPublicOverrideAndDataType(id);
}

// A v1 source's format is its content type alone: its listeners take MPEG frames of any bitrate,
// so only another known type ends them.
bool streamData::_sourceFormatUnchanged(headerMap_t const& headers) const {
    stackLock guard(m_stateLock);
    uniString::utf8 const announced =
        streamDataTypes::v1ContentType(mapGet(headers, "content-type", uniString::utf8()));
    return m_streamInfo.sourceType == 0 &&
           !streamDataTypes::contentTypeChanges(m_streamInfo.contentType, announced);
}

uniString::utf8 streamData::_announcedContentType(headerMap_t const& headers) {
    return streamDataTypes::v1ContentType(mapGet(headers, "content-type", uniString::utf8()));
}

uniString::utf8 streamData::_announcedContentType(quilConfigData_t const& configData) {
    return configData.mimeType;
}

// A Quillon source's listeners were told its payload limit and bitrates: those must stay.
bool streamData::_sourceFormatUnchanged(quilConfigData_t const& configData) const {
    stackLock guard(m_stateLock);
    return m_streamInfo.sourceType == configData.type &&
           !streamDataTypes::contentTypeChanges(m_streamInfo.contentType, configData.mimeType) &&
           m_streamInfo.maxPayloadSize == clampedMaxPayload(configData.maxPayloadSize) &&
           m_streamInfo.avgBitrate == configData.avgBitrate &&
           m_streamInfo.maxBitrate == configData.maxBitrate;
}

// --- single-field accessors ---

bool streamData::isDead() const {
    return m_dead.load();
}

#define KX_STREAM_FIELD(type, getter, field)                                                       \
    type streamData::getter() const {                                                              \
        stackLock guard(m_stateLock);                                                              \
        return m_streamInfo.field;                                                                 \
    }

KX_STREAM_FIELD(bool, streamReset, reset)
KX_STREAM_FIELD(bool, streamPublic, isPublic)
KX_STREAM_FIELD(int, streamBitrate, bitrate)
KX_STREAM_FIELD(int, streamAvgBitrate, avgBitrate)
KX_STREAM_FIELD(int, streamMaxBitrate, maxBitrate)
KX_STREAM_FIELD(int, streamQuilDataType, quilDataType)
KX_STREAM_FIELD(int, streamMaxQuilPayloadSize, maxPayloadSize)
KX_STREAM_FIELD(uniString::utf8, streamName, name)
KX_STREAM_FIELD(uniString::utf8, streamGenre, genre)
KX_STREAM_FIELD(uniString::utf8, streamURL, url)
KX_STREAM_FIELD(uniString::utf8, streamContentType, contentType)
KX_STREAM_FIELD(uniString::utf8, streamBackupServer, backupServer)
KX_STREAM_FIELD(bool, allowPublicRelay, allowPublicRelay)

#undef KX_STREAM_FIELD

void streamData::getAllInfo(streamInfo& info) const {
    stackLock guard(m_stateLock);
    info = m_streamInfo;
}

void streamData::streamSetMimeType(uniString::utf8 const& mimeType) {
    stackLock guard(m_stateLock);
    m_streamInfo.contentType = mimeType;
}
