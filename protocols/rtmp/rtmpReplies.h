// The payloads of what the RTMP listener sends: the four protocol-control messages of the
// connect response, the AMF0 answers to the commands and the play status.
// The AMF object properties go out in the ascending byte order of their names, as the codec
// writes every object. Pure; the connection's network thread.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <vector>

namespace rtmpReplies {

constexpr uint32_t windowAcknowledgementSize = 2500000;
constexpr unsigned char peerBandwidthLimitType = 2; // dynamic

// The onStatus codes of play: started, and the refusals of a stream that does not exist or has
// no source, and of a listener the limits leave no room for.
constexpr const char* playStart = "NetStream.Play.Start";
constexpr const char* playStreamNotFound = "NetStream.Play.StreamNotFound";
constexpr const char* playFailed = "NetStream.Play.Failed";
// The end of the stream a player plays.
constexpr const char* playStop = "NetStream.Play.Stop";

using bytes_t = std::vector<unsigned char>;

bytes_t windowAcknowledgementSizePayload();
bytes_t setPeerBandwidthPayload();
// User Control event 0 (Stream Begin) for message stream 0.
bytes_t streamBeginPayload();
bytes_t setChunkSizePayload(uint32_t chunkSize);
// User Control event 1 (Stream EOF) for the play's message stream (1).
bytes_t streamEOFPayload();

// "_result", 1, the server's properties, the connection's status with the object encoding.
bytes_t connectResult(int objectEncoding, const uniString::utf8& prefix);
// "_result", the transaction id, null, 1 (the stream id).
bytes_t createStreamResult(double transactionId, const uniString::utf8& prefix);
// "_result", the transaction id, null: the answer to a command a player sends around play and
// tracks by its transaction id, which the listener has nothing to say to.
bytes_t plainResult(double transactionId, const uniString::utf8& prefix);
// "onStatus", the number 0 (a status answers no transaction), null and the information object
// players read the outcome from (the level, "status" or "error", the code and a description).
bytes_t playStatus(const char* code, const char* level, const char* description,
                   const uniString::utf8& prefix);
// The same for the start: level "status", code "NetStream.Play.Start".
bytes_t playStatus(const uniString::utf8& prefix);
// "onHeaderData" and an ECMA array naming the content type and protocol "ICY".
bytes_t headerData(const uniString::utf8& contentType, const uniString::utf8& prefix);

} // namespace rtmpReplies
