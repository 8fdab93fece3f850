// Fuzz target: the XML node tree over expat, and the searches the directory and metadata code
// run on it.
#include "foundation/zeltxml.h"

#include <memory>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<zeltxml::node> root;
    try {
        root.reset(zeltxml::parseXML(data, static_cast<unsigned long>(size)));
    } catch (const std::runtime_error&) {
        return 0; // not XML
    }
    if (!root) {
        return 0;
    }
    zeltxml::findNode(root.get(), "/yp/resp/status/statuscode");
    zeltxml::findNodes(root.get(), "/metadata/extension/title");
    zeltxml::subNodeText<uniString::utf8>(root.get(), "/yp/resp/id", uniString::utf8());
    zeltxml::subNodeText<int>(root.get(), "/yp/resp/status/statuscode", 200);
    zeltxml::attributeText(root.get(), "seq", "");
    return 0;
}
