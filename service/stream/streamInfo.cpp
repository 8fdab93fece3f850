// Stream information records; plain values, no locks of their own.
#include "service/stream/streamInfo.h"

#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "service/stream/quilMessage.h"

namespace streamDataTypes {

// A new record describes no source yet: the URL is built from three empty parts, and the other
// members keep the initial values the header gives them.
streamInfo::streamInfo() : streamURL(uniString::utf8(), std::string(), uniString::utf8()) {}

uniString::utf8 quilConfigData_t::toLogString() const {
    std::string const eol = stringUtil::eol();
    uniString::utf8 text("type=");
    // Every type but 1 takes the second name, so a record still at its default 0 reads like type
    // 2.
    text += type == 1 ? "Quillon" : "Larkspan 2";
    text += eol + "mimeType=";
    text += peerText::forLog(mimeType);
    text += eol + "maxPayloadSize=" + stringUtil::tos(maxPayloadSize);
    text += eol + "avgBitrate=" + stringUtil::tos(avgBitrate);
    text += eol + "maxBitrate=" + stringUtil::tos(maxBitrate);
    text += eol + "desiredBufferSize=" + stringUtil::tos(desiredBufferSize);
    text += eol + "minimumBufferSize=" + stringUtil::tos(minimumBufferSize);
    text += eol + "icyName=";
    text += peerText::forLog(icyName);
    text += eol + "icyGenre=";
    text += peerText::forLog(icyGenre);
    text += eol + "icyURL=";
    text += peerText::forLog(icyURL);
    text += eol + "icyPub=" + stringUtil::tos(icyPub);
    return text;
}

int quilDataTypeFor(uniString::utf8 const& contentType) {
    // A bare "mp3" is not listed here and would give the AAC type; v1ContentType turns it into
    // "audio/mpeg" first.
    if (contentType.empty() || contentType == "audio/mp3" || contentType == "audio/mpeg") {
        return quilType(quilMessageType::mpegAudio);
    }
    return quilType(quilMessageType::aacAudio);
}

uniString::utf8 contentTypeOfQuilAudio(uint16_t messageType) {
    switch (static_cast<quilMessageType>(messageType)) {
    case quilMessageType::mpegAudio:
        return "audio/mpeg";
    case quilMessageType::aacAudio:
        return "audio/aacp";
    default:
        // Callers should test for this empty answer, because quilDataTypeFor maps an empty type to
        // MPEG audio.
        return uniString::utf8();
    }
}

uniString::utf8 v1ContentType(uniString::utf8 const& announced) {
    if (announced == "mp3" || announced == "audio/mp3") {
        return "audio/mpeg";
    }
    return announced;
}

bool contentTypeChanges(uniString::utf8 const& streamType, uniString::utf8 const& announced) {
    // The spellings are compared as they stand: "audio/mp3" against "audio/mpeg" counts as a
    // change unless v1ContentType has been applied.
    return !streamType.empty() && !announced.empty() && streamType != announced;
}

uniString::utf8 contentTypeAfterTakeover(uniString::utf8 const& streamType,
                                         uniString::utf8 const& announced) {
    // A stream without a type takes the announced one here, although contentTypeChanges reports no
    // change for that pair.
    return announced.empty() ? streamType : announced;
}

} // namespace streamDataTypes
