// The descriptive records of a stream: streamInfo (station texts, bitrates, Quillon parameters,
// what is known of the source), the description a source gives of itself, the configuration a
// Quillon source announces, a song-history entry and the v1 metadata value. Plain values: a stream
// guards its copy with its own lock and hands out copies (streamData.h names them
// streamData::streamInfo and so on).
#pragma once

#include "foundation/uniString.h"
#include "foundation/urlUtils.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class wakeUpEntry;

namespace streamDataTypes {

// One title played, newest first in the history.
struct songHistoryInfo {
    songHistoryInfo(uniString::utf8 const& title_, long when_) : title(title_), when(when_) {}

    uniString::utf8 title;
    long when; // seconds since the epoch
};

// The v1 metadata in force at a kx1 position.
struct kx1MetadataAndExtensionInfo {
    uniString::utf8 metadata;  // "StreamTitle='" + title + "';"
    uniString::utf8 extension; // a tab and a 3902 document's extension block, or empty
};

// A recorded v1 metadata value with its ICY block, built once when it is recorded and shared,
// read-only, by every listener that sends it.
struct kx1MetadataEntry {
    kx1MetadataAndExtensionInfo info;
    std::vector<unsigned char> icyBlock;
};

struct streamInfo {
    streamInfo();

    uniString::utf8 name;
    uniString::utf8 genre;
    uniString::utf8 url;
    uniString::utf8 parleyContact;
    uniString::utf8 pagerlyContact;
    uniString::utf8 irc;
    uniString::utf8 contentType;
    int bitrate = 0; // kilobits per second
    bool isPublic = false;
    bool allowPublicRelay = true;
    bool reset = false;
    int prebuffer = 0;
    int sourceType = 0;     // 0 v1, 1 Quillon 2.0, 2 Quillon 2.1
    int maxPayloadSize = 0; // largest Quillon payload
    int avgBitrate = 0;     // bits per second
    int maxBitrate = 0;     // bits per second
    int quilDataType = 0;   // message type of the Quillon audio messages
    unsigned long maxUsers = 0;
    uniString::utf8 relayURL;
    uniString::utf8 sourceAddress;
    int sourcePort = 0;
    std::deque<songHistoryInfo> songHistory;
    uniString::utf8 backupServer;
    uniString::utf8 authHash;
    urlUtils::urlBuilder streamURL;
    uniString::utf8 soonTitle;
    uniString::utf8 encoder;
    std::vector<uniString::utf8> extensionTitles;
};

// What a source (a local encoder or a relay feeder) tells the stream of itself when it creates or
// takes over the stream, beside what its headers or configuration announce; the stream keeps it
// in its streamInfo.
struct sourceDescription_t {
    uniString::utf8 authHash;      // the stream's key at the directory
    uniString::utf8 sourceAddress; // the encoder's address; a relay's upstream host
    int sourcePort = 0;            // the encoder's port; a relay's upstream port
    // where this server's listeners find the stream
    urlUtils::urlBuilder streamURL{uniString::utf8(), std::string(), uniString::utf8()};
    uniString::utf8 relayURL;     // a relay's upstream URL; empty for a local source
    unsigned long maxUsers = 0;   // the stream's listener limit
    bool allowPublicRelay = true; // whether other servers may relay it publicly
    // How the stream wakes its feeder (the source's or relay feeder's runnable) when it is
    // killed, so that an idle feeder ends at once instead of at its read time-out. Null: none.
    wakeUpEntry* feeder = nullptr;
};

// The configuration a Quillon source or relay announces.
struct quilConfigData_t {
    int type = 0; // 1 Quillon 2.0, 2 Quillon 2.1
    uniString::utf8 mimeType;
    int maxPayloadSize = 0;
    int avgBitrate = 0;
    int maxBitrate = 0;
    int desiredBufferSize = 0;
    int minimumBufferSize = 0;
    uniString::utf8 icyName;
    uniString::utf8 icyGenre;
    uniString::utf8 icyURL;
    int icyPub = 0;

    // The eleven fields as "name=value" items, one a line, without a final line end; the texts,
    // which come from a source or an upstream, in their log form (peerText::forLog).
    uniString::utf8 toLogString() const;
};

// The message type of Quillon audio for a content type: 0x7000 for MPEG audio or none,
// 0x8003 for anything else.
int quilDataTypeFor(uniString::utf8 const& contentType);

// The content type a Quillon audio message's type stands for: 0x7000 MPEG audio ("audio/mpeg"),
// 0x8003 AAC ("audio/aacp"); empty for any other type.
uniString::utf8 contentTypeOfQuilAudio(uint16_t messageType);

// A v1 source's content type as a stream holds it: "mp3" and "audio/mp3" are "audio/mpeg".
uniString::utf8 v1ContentType(uniString::utf8 const& announced);

// Whether a returning source changes the stream's format by its content type: only two known
// (not empty) types that differ do. A source that names no type (most v1 encoders, a relay of
// a Quillon 2.0 upstream) plays what it played before, and its listeners stay.
bool contentTypeChanges(uniString::utf8 const& streamType, uniString::utf8 const& announced);

// The content type a returning source leaves the stream with: its own when it names one, else
// the one the stream had.
uniString::utf8 contentTypeAfterTakeover(uniString::utf8 const& streamType,
                                         uniString::utf8 const& announced);

} // namespace streamDataTypes
