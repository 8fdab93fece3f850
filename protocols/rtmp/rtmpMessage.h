// rtmpMessage: one RTMP message, received or to be sent (chunk stream id, message stream id,
// type id, payload; the timestamp travels apart), and the text listing of a message that the
// debug lines show: the control message fields, or the decoded AMF values of command and data
// messages. No socket, clock or lock; the listing reads the rtmpclientdebug setting and logs a
// body that does not decode at debug level with it on. The connection's network thread.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <vector>

struct rtmpMessage {
    int chunkStreamId = -1;
    int messageStreamId = -1;
    uint8_t typeId = 0;
    std::vector<unsigned char> payload;

    // Empties the payload only; the header fields keep their values.
    void clear() { payload.clear(); }
};

// Message type ids the listener reads or writes.
namespace rtmpMessageType {
constexpr uint8_t setChunkSize = 1;
constexpr uint8_t abort = 2;
constexpr uint8_t acknowledgement = 3;
constexpr uint8_t userControl = 4;
constexpr uint8_t windowAcknowledgementSize = 5;
constexpr uint8_t setPeerBandwidth = 6;
constexpr uint8_t audio = 8;
constexpr uint8_t amf3Data = 15;
constexpr uint8_t amf3Command = 17;
constexpr uint8_t amf0Data = 18;
constexpr uint8_t amf0Command = 20;
} // namespace rtmpMessageType

// "\nmsg type=<id>\n", then the control fields of types 1, 2, 3, 5 and 6 (a payload too short
// for them says so instead of being read past), or the AMF listing of types 15, 17 (AMF3) and
// 18, 20 (AMF0). A body that does not decode is listed as "Exception: <text>"; with
// rtmpclientdebug on, the payload's hex listing then goes to a debug line of its own. Never
// throws.
uniString::utf8 dumpMessage(const rtmpMessage& message);

// Each payload byte as two lower-case hex digits padded with a blank, then a blank; a line end
// before the first byte and before every sixteenth after it.
uniString::utf8 hexDumpPayload(const rtmpMessage& message);
