// Re-parsing and rewriting of the song metadata placed in the XML statistics. The tree is
// written back without recursion, so a deeply nested document cannot exhaust the stack of the
// network thread. Pure functions; any thread.
#include "web/adminXmlMetadata.h"

#include "foundation/stringUtil.h"
#include "foundation/xmlEscape.h"
#include "foundation/zeltxml.h"
#include "service/stream/quilMessage.h"

#include <exception>
#include <memory>
#include <utility>

namespace {

constexpr char openTag[] = "<metadata>";
constexpr char closeTag[] = "</metadata>";
constexpr size_t openTagLength = sizeof(openTag) - 1;

uniString::utf8 startTag(zeltxml::node const& n) {
    uniString::utf8 tag = uniString::utf8("<") + n.name();
    for (zeltxml::node::attribute_t const& attribute : n.attributes()) {
        tag += uniString::utf8(" ") + attribute.first + "=\"" +
               escapeXML(uniString::utf8(attribute.second)) + "\"";
    }
    return tag + ">";
}

// Writes every child of root (not root itself) with its subtree. An element's own text comes
// before its children: the tree keeps one text per element, not its place among them.
uniString::utf8 writeChildren(zeltxml::node const& root) {
    typedef std::pair<zeltxml::node const*, zeltxml::node::childList_t::const_iterator> frame_t;
    uniString::utf8 out;
    std::vector<frame_t> stack{{&root, root.childrenBegin()}};
    while (!stack.empty()) {
        frame_t& top = stack.back();
        if (top.second == top.first->childrenEnd()) {
            if (stack.size() > 1) {
                out += uniString::utf8("</") + top.first->name() + ">";
            }
            stack.pop_back();
            continue;
        }
        zeltxml::node const* child = *top.second;
        ++top.second;
        out += startTag(*child);
        out += escapeXML(uniString::utf8(child->pcdata()));
        stack.emplace_back(child, child->childrenBegin());
    }
    return out;
}

// True when the bytes are one or more complete metadata piece messages and nothing else.
bool isPieceRun(std::vector<unsigned char> const& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < quilFrameOverhead || bytes[at] != quilSyncByte) {
            return false;
        }
        size_t const payload = quilFramePayloadLength(&bytes[at]);
        if (payload < quilMetadataPieceHeader || bytes.size() - at < payload + quilFrameOverhead) {
            return false;
        }
        at += payload + quilFrameOverhead;
    }
    return at != 0;
}

} // namespace

namespace adminXmlMetadata {

uniString::utf8 documentFromMessages(std::vector<unsigned char> const& messages) {
    if (!isPieceRun(messages)) {
        return uniString::utf8(messages.begin(), messages.end());
    }
    uniString::utf8 document;
    size_t at = 0;
    while (at < messages.size()) {
        size_t const payload = quilFramePayloadLength(&messages[at]);
        auto const first = messages.begin() + at + 6 + quilMetadataPieceHeader;
        document.append(first, first + (payload - quilMetadataPieceHeader));
        at += payload + quilFrameOverhead;
    }
    return document;
}

uniString::utf8 innerMetadata(uniString::utf8 const& document) {
    size_t const open = document.find(uniString::utf8(openTag));
    size_t const close = document.find(uniString::utf8(closeTag));
    if (open == uniString::utf8::npos || close == uniString::utf8::npos) {
        return uniString::utf8();
    }
    size_t const from = open + openTagLength;
    size_t const length = close < from ? uniString::utf8::npos : close - from;
    return stringUtil::stripWhitespace(uniString::utf8(document.substr(from, length)));
}

uniString::utf8 rewrittenMetadata(uniString::utf8 const& inner) {
    if (inner.empty()) {
        return inner;
    }
    uniString::utf8 const wrapped = uniString::utf8(openTag) + inner + closeTag;
    std::unique_ptr<zeltxml::node> root;
    try {
        root.reset(zeltxml::parseXML(wrapped));
    } catch (std::exception const&) {
        return escapeXML(inner);
    }
    if (!root) {
        return escapeXML(inner);
    }
    return escapeXML(uniString::utf8(root->pcdata())) + writeChildren(*root);
}

uniString::utf8 songMetadataText(std::vector<unsigned char> const& messages) {
    if (messages.empty()) {
        return uniString::utf8();
    }
    return rewrittenMetadata(innerMetadata(documentFromMessages(messages)));
}

} // namespace adminXmlMetadata
