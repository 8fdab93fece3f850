// Command texts of directory protocol 2 (see the header). Each text is the envelope
//   <?xml version="1.0" encoding="utf-8"?> / <yp version="2"> / <cmd op="..." seq="1">
// with one element per line inside, and ends with </yp> without a line end.
#include "directory/yp2Commands.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "foundation/zeltxml.h"

#include <memory>

using uniString::utf8;

namespace yp2Commands {

namespace {

// Opens the yp and cmd elements, which envelopeEnd closes. The op goes into the attribute
// unescaped; the callers pass the literals add, update and remove.
utf8 envelopeStart(const char* op) {
    return utf8("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"") + op +
           "\" seq=\"1\">\n";
}

const char* const envelopeEnd = "</cmd>\n</yp>";

// The content is inserted as it stands, so free text has to be escaped by the caller first. For
// example, "bitrate" and "128" give <bitrate>128</bitrate> and a line end.
utf8 element(const char* name, const utf8& content) {
    return utf8("<") + name + ">" + content + "</" + name + ">\n";
}

utf8 sourceText(const utf8& source) {
    return source.empty() ? utf8("Legacy / Unknown") : source;
}

// "<!" followed by a letter opens a declaration (DOCTYPE, ENTITY, ...); comments and CDATA
// sections are fine.
bool holdsDeclarationOrInstruction(const utf8& text) {
    // Written as i + 1 < size because size - 1 would wrap round for an empty text. The scan knows
    // no context, so "<?" counts even inside a comment or CDATA section.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '<')
            continue;
        unsigned char next = text[i + 1];
        if (next == '?')
            return true;
        // A "<!" at the very end has no third character to test and is passed over here;
        // isSafeMetadata still hands the text to the parser.
        if (next == '!' && i + 2 < text.size() && stringUtil::safe_is_alpha(text[i + 2])) {
            return true;
        }
    }
    return false;
}

} // namespace

utf8 keyText(unsigned int key) {
    return "key=" + stringUtil::tos(key);
}

utf8 addCommand(const urlUtils::urlBuilder& url, int bitrate, const utf8& mimetype,
                unsigned long maxclients, const utf8& authhash, const utf8& source,
                const utf8& relayurl) {
    // An address without a scheme is announced as http, and one without a path as "/", so neither
    // element is ever empty.
    const std::string scheme = url.getScheme().empty() ? "http" : url.getScheme();
    const utf8 path = url.getPath().empty() ? utf8("/") : url.getPath();
    utf8 text = envelopeStart("add");
    text += "<url>\n";
    text += element("protocol", scheme);
    text += element("port", url.getPort());
    text += element("path", path.escapeXML());
    text += "</url>\n";
    text += element("bitrate", stringUtil::tos(bitrate));
    text += element("mimetype", mimetype.escapeXML());
    text += element("maxclients", stringUtil::tos(maxclients));
    text += element("authhash", authhash.escapeXML());
    text += element("source", sourceText(source).escapeXML());
    // The element is left out altogether when there is no relay address, rather than sent empty.
    if (!relayurl.empty())
        text += element("relayurl", relayurl.escapeXML());
    text += envelopeEnd;
    return text;
}

utf8 updateCommand(const utf8& serverId, const utf8& authhash, const utf8& source,
                   unsigned long listeners, long avglistentime, unsigned long newsessions,
                   unsigned long connects, const utf8& metadata) {
    utf8 text = envelopeStart("update");
    text += element("id", serverId.escapeXML());
    text += element("authhash", authhash.escapeXML());
    text += element("source", sourceText(source).escapeXML());
    text += "<stats>\n";
    text += element("listeners", stringUtil::tos(listeners));
    text += element("avglistentime", stringUtil::tos(avglistentime));
    text += element("newsessions", stringUtil::tos(newsessions));
    text += element("connects", stringUtil::tos(connects));
    text += "</stats>\n";
    // Not escaped, since escaping would turn the extension's tags into plain text. Empty metadata
    // still produces the metadata element, with only a line end inside.
    text += "<metadata>\n" + metadata + "</metadata>\n";
    text += envelopeEnd;
    return text;
}

// The serverId is the id from the directory's answer to the add, not the local stream key.
utf8 removeCommand(const utf8& serverId, const utf8& authhash) {
    utf8 text = envelopeStart("remove");
    text += element("id", serverId.escapeXML());
    text += element("authhash", authhash.escapeXML());
    text += envelopeEnd;
    return text;
}

webClient::request commandRequest(unsigned int key, int command, const utf8& text) {
    webClient::request r;
    r.method = webClient::methodPOST;
    r.host = globalConfig.ypAddr();
    r.port = globalConfig.ypPort();
    r.path = globalConfig.ypPath();
    r.body.assign(text.begin(), text.end());
    r.contentType = "text/xml; charset=utf-8";
    // The key and command come back with the answer: gotResponse picks the reader by userData3,
    // and the reader finds its entry by userData2.
    r.userData2 = static_cast<int>(key);
    r.userData3 = command;
    return r;
}

bool isSafeMetadata(const utf8& metadata) {
    if (metadata.empty())
        return true;
    // Checked before parsing, so a text with a declaration or processing instruction never reaches
    // the XML parser.
    if (holdsDeclarationOrInstruction(metadata))
        return false;
    // The wrapper supplies the single root element that XML requires, so plain text or several
    // siblings such as <a/><b/> can parse. A parser exception or a null root counts as not safe.
    const utf8 wrapped = "<metadata>" + metadata + "</metadata>";
    try {
        std::unique_ptr<zeltxml::node> root(zeltxml::parseXML(wrapped));
        return root != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace yp2Commands
