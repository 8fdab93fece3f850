// The payloads the RTMP listener sends, built with the AMF codec. Pure; the connection's
// network thread.
#include "protocols/rtmp/rtmpReplies.h"

#include "protocols/rtmp/AMFEncoding.h"
#include "protocols/rtmp/rtmpChunkStream.h"

namespace rtmpReplies {

namespace {

// Builds complete message payloads as byte vectors and keeps no state between calls. The control
// payloads are laid out directly as big-endian fields. The command answers are AMF0 values
// appended one by one to an AMFEncoding, whose order is what the player reads them by, and then
// turned into bytes by serialized, which passes the caller's prefix on to the codec.
const char serverVersion[] = "FMS/3,5,3,824a";
constexpr double serverCapabilities = 127;
constexpr double serverMode = 1;
constexpr double clientId = 795525197;
constexpr double connectTransactionId = 1;
// Must stay a whole number from 0 to 255: createStreamResult sends it as an AMF number, while
// streamEOFPayload puts it into the last byte of a four-byte id. Both have to name the same
// stream.
constexpr double playStreamId = 1;
constexpr double statusTransactionId = 0;

AMFVal text(const char* value) {
    return AMFVal(uniString::utf8(value));
}

// The map is given a heap copy made here, so callers can pass temporaries that end with their
// statement.
void add(AMFPropertyMap& map, const char* name, const AMFVal& value) {
    map.addProperty(name, new AMFVal(value));
}

bytes_t serialized(const AMFEncoding& values, const uniString::utf8& prefix) {
    bytes_t out;
    values.serialize(out, prefix);
    return out;
}

// "_result", the transaction id, null: how every answer to a command begins.
AMFEncoding resultHead(double transactionId) {
    AMFEncoding values(AMF0_ENCODING);
    values.appendValue(text("_result"));
    values.appendValue(AMFVal(transactionId));
    values.appendValue(AMFVal());
    return values;
}

// Four bytes, highest first: 2500000 is 0x002625A0 and goes out as 00 26 25 A0.
bytes_t number32(uint32_t value) {
    bytes_t out(4);
    rtmpChunkStream::writeBE32(out.data(), value);
    return out;
}

} // namespace

bytes_t windowAcknowledgementSizePayload() {
    return number32(windowAcknowledgementSize);
}

bytes_t setPeerBandwidthPayload() {
    // The limit type follows the number as a fifth byte, giving 00 26 25 A0 02, the length
    // dumpControl asks of this type.
    bytes_t out = number32(windowAcknowledgementSize);
    out.push_back(peerBandwidthLimitType);
    return out;
}

bytes_t streamBeginPayload() {
    // Two bytes of event type and four of stream id; both values are 0, so six equal bytes are
    // enough.
    return bytes_t(6, 0x00);
}

bytes_t streamEOFPayload() {
    // The event type 1 takes two bytes and the stream id 1 four, giving 00 01 00 00 00 01.
    return {0x00, 0x01, 0x00, 0x00, 0x00, static_cast<unsigned char>(playStreamId)};
}

bytes_t setChunkSizePayload(uint32_t chunkSize) {
    // chunkSize must be below 0x80000000, as RTMP requires the top bit of this field to be zero.
    return number32(chunkSize);
}

// Does not start from resultHead because its third value is the properties object where the other
// answers have null. The answer itself is encoded as AMF0 whatever objectEncoding says; that
// number is only reported in the status.
bytes_t connectResult(int objectEncoding, const uniString::utf8& prefix) {
    AMFObject properties;
    add(properties, "capabilities", AMFVal(serverCapabilities));
    add(properties, "fmsVer", text(serverVersion));
    add(properties, "mode", AMFVal(serverMode));
    AMFEMCAArray data;
    add(data, "version", text(serverVersion));
    AMFObject status;
    add(status, "clientid", AMFVal(clientId));
    add(status, "code", text("NetConnection.Connect.Success"));
    add(status, "data", AMFVal(data));
    add(status, "description", text("Connection succeeded."));
    add(status, "level", text("status"));
    add(status, "objectEncoding", AMFVal(static_cast<double>(objectEncoding)));

    AMFEncoding values(AMF0_ENCODING);
    values.appendValue(text("_result"));
    values.appendValue(AMFVal(connectTransactionId));
    values.appendValue(AMFVal(properties));
    values.appendValue(AMFVal(status));
    return serialized(values, prefix);
}

bytes_t createStreamResult(double transactionId, const uniString::utf8& prefix) {
    AMFEncoding values = resultHead(transactionId);
    // Appended after the null of resultHead, so the stream id is the fourth value.
    values.appendValue(AMFVal(playStreamId));
    return serialized(values, prefix);
}

bytes_t plainResult(double transactionId, const uniString::utf8& prefix) {
    return serialized(resultHead(transactionId), prefix);
}

bytes_t playStatus(const char* code, const char* level, const char* description,
                   const uniString::utf8& prefix) {
    AMFObject info;
    add(info, "code", text(code));
    add(info, "description", text(description));
    add(info, "level", text(level));
    // The transaction id of a status message is 0: players read a number there.
    AMFEncoding values(AMF0_ENCODING);
    values.appendValue(text("onStatus"));
    values.appendValue(AMFVal(statusTransactionId));
    // The null fills the third place, so that the information object comes fourth.
    values.appendValue(AMFVal());
    values.appendValue(AMFVal(info));
    return serialized(values, prefix);
}

bytes_t playStatus(const uniString::utf8& prefix) {
    return playStatus(playStart, "status", "Started playing.", prefix);
}

bytes_t headerData(const uniString::utf8& contentType, const uniString::utf8& prefix) {
    AMFEMCAArray fields;
    add(fields, "content-type", AMFVal(contentType));
    add(fields, "protocol", text("ICY"));
    AMFEncoding values(AMF0_ENCODING);
    // No transaction id or null follows the name, unlike in the command answers: the array is the
    // second value.
    values.appendValue(text("onHeaderData"));
    values.appendValue(AMFVal(fields));
    return serialized(values, prefix);
}

} // namespace rtmpReplies
