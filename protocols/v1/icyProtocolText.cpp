// The v1 listener's reply heads, metadata blocks and title extraction. Pure functions over
// their arguments; any thread.
#include "protocols/v1/icyProtocolText.h"

#include "foundation/stringUtil.h"
#include "protocols/headerLine.h"
#include "service/cannedResponses.h"

namespace icyProtocolText {

namespace {

// Builds the reply texts by plain string assembly and cuts the title out of a metadata text.
// Values that come from outside pass through the control byte filter before they enter a reply.
// This constant is the mark that ends a title.
const uniString::utf8 metadataClose("';");

// Only the value is filtered, so a line break inside it cannot start a header line of its own;
// name must already be clean text.
uniString::utf8 headerLine(const char* name, const uniString::utf8& value) {
    return uniString::utf8(name) + headerLine::withoutControlBytes(value) + "\r\n";
}

} // namespace

uniString::utf8 okReply(const okReplyFields_t& fields) {
    uniString::utf8 reply(MSG_ICY_200);
    reply += headerLine("icy-name:", fields.name);
    reply += headerLine("icy-genre:", fields.genre);
    reply += headerLine("icy-url:", fields.url);
    reply += headerLine("content-type:", fields.contentType);
    reply += uniString::utf8("icy-pub:") + (fields.isPublic ? "1" : "0") + "\r\n";
    if (fields.wantsMetadata) {
        reply += "icy-metaint:" + stringUtil::tos(fields.metaint) + "\r\n";
    }
    reply += "icy-br:" + stringUtil::tos(fields.bitrate) + "\r\n";
    reply += "\r\n";
    return reply;
}

uniString::utf8 redirectReply(const uniString::utf8& backupServer) {
    const uniString::utf8 target = headerLine::withoutControlBytes(backupServer);
    uniString::utf8 reply(MSG_HTTP_302);
    const uniString::utf8 slot("%s");
    // The search goes on behind the inserted text. A target that itself held "%s" would otherwise
    // be found again and again, and the loop would not end.
    for (size_t at = reply.find(slot); at != uniString::utf8::npos;
         at = reply.find(slot, at + target.size())) {
        reply.replace(at, slot.size(), target);
    }
    return reply;
}

uniString::utf8 kx1MetadataToTitle(const uniString::utf8& metadata) {
    static const uniString::utf8 open("itle='");
    const size_t start = metadata.find(open);
    if (start == uniString::utf8::npos) {
        return uniString::utf8();
    }
    const size_t from = start + open.size();
    // The quote and semicolon must stand together, so an apostrophe inside a title does not end
    // it: "StreamTitle='It's on';" has from 13 and end 20, which gives "It's on".
    const size_t end = metadata.find(metadataClose, from);
    if (end == uniString::utf8::npos) {
        return uniString::utf8();
    }
    return uniString::utf8(metadata.substr(from, end - from));
}

} // namespace icyProtocolText
