// Fuzz target with a property: whatever bytes a title or a name holds, the escaped text makes a
// well-formed XML element, and the character filter is idempotent. A violation aborts.
#include "foundation/xmlEscape.h"
#include "foundation/zeltxml.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

void requireWellFormed(const uniString::utf8& content) {
    const uniString::utf8 document = "<a t=\"" + content + "\">" + content + "</a>";
    try {
        std::unique_ptr<zeltxml::node> root(zeltxml::parseXML(document));
        if (root) {
            return;
        }
    } catch (const std::runtime_error&) {
    }
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uniString::utf8 text(data, data + size);
    requireWellFormed(escapeXML(text));
    requireWellFormed(text.escapeXML());
    requireWellFormed(uniString::utf8(escapeXML(text.hideAsString())));
    const uniString::utf8 safe = xmlSafeCharacters(text);
    if (xmlSafeCharacters(safe) != safe) {
        std::abort();
    }
    return 0;
}
