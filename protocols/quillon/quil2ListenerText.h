// The texts of the Quillon 2 listener protocol that need no socket: the 200 reply heads of the
// 2.1 and 2.0 flavours, and the metadata document and title read back out of the metadata
// messages a listener was sent (for its access-log lines). Pure functions, any thread.
#pragma once

#include "foundation/uniString.h"

#include <vector>

namespace quil2ListenerText {

// What the 200 head says of the stream. Texts are taken as the stream holds them; the head
// removes their control bytes.
struct okReplyFields_t {
    bool isPublic = false;
    unsigned long streamID = 0;
    int avgBitrate = 0;
    int maxBitrate = 0;
    uniString::utf8 name;
    uniString::utf8 genre;
    uniString::utf8 url;
    int maxMessage = 0; // the largest payload of the stream's messages
    int classType = 0;  // the message type of its audio, written in hexadecimal
};

// "HTTP/1.1 200 OK" and the Quillon lines of the flavour, ended by an empty line, whatever the
// lengths of the texts.
uniString::utf8 okReply21(const okReplyFields_t& fields);
uniString::utf8 okReply20(const okReplyFields_t& fields);

// The document the metadata messages carry: each message's data after its 6-byte piece header,
// joined in order. Reading stops at a message that is cut off; a message too short for its piece
// header adds nothing.
uniString::utf8 metadataDocument(const std::vector<unsigned char>& messages);

// The title of a 3902 document (a 3901 one for the 2.0 flavour): artist and title joined by
// " - ". Empty for an empty document or one that cannot be read.
uniString::utf8 documentTitle(const uniString::utf8& document, bool quil20);

} // namespace quil2ListenerText
