// Ban masks read from a parameter and peer-given text quoted in log lines. Pure functions.
#include "web/adminRequestText.h"

#include "foundation/peerText.h"
#include "foundation/stringUtil.h"

namespace {

constexpr size_t longestQuotedText = 64;

} // namespace

namespace adminRequestText {

bool readMask(uniString::utf8 const& text, int& mask) {
    uniString::utf8 const digits = stringUtil::stripWhitespace(text);
    if (digits.empty() || digits.size() > 3) {
        return false;
    }
    int value = 0;
    for (unsigned char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > 255) {
        return false;
    }
    mask = value;
    return true;
}

uniString::utf8 quotedForLog(uniString::utf8 const& text) {
    return peerText::forLog(text, longestQuotedText);
}

} // namespace adminRequestText
