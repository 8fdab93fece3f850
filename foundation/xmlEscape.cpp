// The entity table and the two page-text escapes. Pure; any thread.
#include "foundation/xmlEscape.h"

std::map<char, std::string> const xmlEscapes = {
    {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"},
};

namespace {

// Bytes that have no place in markup as they are: the upper half (taken byte by byte, not as
// characters) and the control bytes except NUL, tab, line feed and carriage return.
bool needsNumericReference(unsigned char c) {
    if (c >= 0x80) {
        return true;
    }
    return (c >= 1 && c <= 8) || c == 11 || c == 12 || (c >= 14 && c <= 31);
}

} // namespace

uniString::utf8 escapeXML(uniString::utf8 const& text) {
    uniString::utf8 result;
    result.reserve(text.size());
    for (unsigned char c : text) {
        auto const found = xmlEscapes.find(static_cast<char>(c));
        if (found == xmlEscapes.end()) {
            result.push_back(c);
        } else {
            result += found->second;
        }
    }
    return result;
}

std::string escapeXML(std::string const& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        unsigned char const byte = static_cast<unsigned char>(c);
        if (needsNumericReference(byte)) {
            result += "&#" + std::to_string(byte) + ";";
            continue;
        }
        auto const found = xmlEscapes.find(c);
        if (found == xmlEscapes.end()) {
            result += c;
        } else {
            result += found->second;
        }
    }
    return result;
}
