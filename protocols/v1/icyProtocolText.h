// The texts of the v1 listener protocol that need no socket: the 200 reply head, the 302
// redirect, the ICY metadata block and the title inside a StreamTitle text. Pure functions,
// any thread; the listener builds its replies and blocks with them.
#pragma once

#include "foundation/uniString.h"
#include "service/stream/icyMetadataBlock.h"

#include <cstdint>
#include <vector>

namespace icyProtocolText {

// The longest metadata text a block can carry (the blocks are built by the stream core).
constexpr size_t maxMetadataTextLength = icyMetadataBlock::maxTextLength;

// What the 200 reply says of the stream. Texts are taken as the stream holds them; the reply
// removes control bytes from them.
struct okReplyFields_t {
    uniString::utf8 name;
    uniString::utf8 genre;
    uniString::utf8 url;
    uniString::utf8 contentType;
    bool isPublic = false;
    bool wantsMetadata = false;
    uint32_t metaint = 0;
    int bitrate = 0;
};

// "ICY 200 OK", the notice lines and the stream's icy- lines, ended by an empty line.
uniString::utf8 okReply(const okReplyFields_t& fields);

// The 302 answer that sends a refused listener to the backup server (named twice: in the
// Location line and in the page's link), whatever its length.
uniString::utf8 redirectReply(const uniString::utf8& backupServer);

// The text as a block can carry it, and the block for a text (icyMetadataBlock).
inline uniString::utf8 metadataTextThatFits(const uniString::utf8& text) {
    return icyMetadataBlock::textThatFits(text);
}
inline void metadataBlock(const uniString::utf8& text, std::vector<unsigned char>& block) {
    icyMetadataBlock::build(text, block);
}

// The title between the first "itle='" and the next "';" after it; empty when either is
// missing.
uniString::utf8 kx1MetadataToTitle(const uniString::utf8& metadata);

} // namespace icyProtocolText
