// Ban masks read from a parameter, peer-given text quoted in log lines and the user agent of the
// encoders that want an answer to a title update. Pure functions.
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

bool fromLibshoutEncoder(uniString::utf8 const& userAgent) {
    static uniString::utf8 const mark("(Mozilla compatible)");
    return userAgent.find(mark) != uniString::utf8::npos;
}

uniString::utf8 quotedForLog(uniString::utf8 const& text) {
    return peerText::forLog(text, longestQuotedText);
}

} // namespace adminRequestText
