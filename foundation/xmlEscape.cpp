// The entity table, the XML character filter and the two page-text escapes. Pure; any thread.
#include "foundation/xmlEscape.h"

std::map<char, std::string> const xmlEscapes = {
    {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"},
};

namespace {

const unsigned char replacementCharacter[] = {0xEF, 0xBF, 0xBD};

// Control characters XML 1.0 allows: tab, line feed, carriage return.
bool allowedControl(unsigned char c) {
    return c == 0x09 || c == 0x0A || c == 0x0D;
}

bool forbiddenControl(unsigned char c) {
    return c < 0x20 && !allowedControl(c);
}

// The length of the well-formed UTF-8 sequence a lead byte starts (0 for a byte that starts
// none) and the range its second byte must lie in, which rules out overlong forms, surrogates
// and values above U+10FFFF.
struct leadRule_t {
    unsigned length;
    unsigned char secondLow;
    unsigned char secondHigh;
};

leadRule_t ruleOf(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (lead == 0xE0) {
        return {3, 0xA0, 0xBF};
    }
    if (lead == 0xED) {
        return {3, 0x80, 0x9F};
    }
    if (lead >= 0xE1 && lead <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (lead == 0xF0) {
        return {4, 0x90, 0xBF};
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (lead == 0xF4) {
        return {4, 0x80, 0x8F};
    }
    return {0, 0, 0};
}

// How many bytes from at form one well-formed sequence (0: the lead byte starts none), or
// with valid false how many bytes form the maximal invalid part to replace.
unsigned sequenceAt(uniString::utf8 const& text, size_t at, bool& valid) {
    const leadRule_t rule = ruleOf(text[at]);
    valid = false;
    if (rule.length == 0) {
        return 1;
    }
    for (unsigned k = 1; k < rule.length; ++k) {
        if (at + k >= text.size()) {
            return k;
        }
        const unsigned char c = text[at + k];
        const unsigned char low = k == 1 ? rule.secondLow : 0x80;
        const unsigned char high = k == 1 ? rule.secondHigh : 0xBF;
        if (c < low || c > high) {
            return k;
        }
    }
    valid = true;
    return rule.length;
}

// U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not XML characters.
bool isNonCharacter(uniString::utf8 const& text, size_t at) {
    return text[at] == 0xEF && text[at + 1] == 0xBF && text[at + 2] >= 0xBE;
}

} // namespace

uniString::utf8 xmlSafeCharacters(uniString::utf8 const& text) {
    uniString::utf8 result;
    result.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = text[at];
        if (c < 0x80) {
            if (forbiddenControl(c)) {
                result.append(replacementCharacter, sizeof(replacementCharacter));
            } else {
                result.push_back(c);
            }
            ++at;
            continue;
        }
        bool valid = false;
        const unsigned length = sequenceAt(text, at, valid);
        if (valid && !(length == 3 && isNonCharacter(text, at))) {
            result.append(text, at, length);
        } else {
            result.append(replacementCharacter, sizeof(replacementCharacter));
        }
        at += length;
    }
    return result;
}

uniString::utf8 escapeXML(uniString::utf8 const& text) {
    uniString::utf8 result;
    result.reserve(text.size());
    for (unsigned char c : xmlSafeCharacters(text)) {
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
        if (forbiddenControl(byte)) {
            result += "&#65533;";
            continue;
        }
        if (byte >= 0x80) { // byte by byte, not as characters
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
