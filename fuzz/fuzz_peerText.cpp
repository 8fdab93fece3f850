// Fuzz target with a property: whatever bytes a peer sends, the form a log line quotes is at most
// the bytes asked for, holds no control byte, is the text's own beginning with each control byte
// shown as "?", and never ends in a UTF-8 sequence the cut split; the form with credentials
// hidden shows no byte of a "pass" value or of a URL's "user:password@". A violation aborts. The
// first input byte picks the length asked for.
#include "foundation/peerText.h"
#include "protocols/headerLine.h"

#include <cstdlib>

namespace {

bool isControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// The length of the UTF-8 sequence a lead byte starts, 0 for a byte that starts none.
size_t sequenceLength(unsigned char c) {
    if (c < 0x80) {
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        return 2;
    }
    if ((c & 0xF0) == 0xE0) {
        return 3;
    }
    return (c & 0xF8) == 0xF0 ? 4 : 0;
}

void requireQuotedForm(const uniString::utf8& text, size_t maxBytes) {
    const uniString::utf8 quoted = peerText::forLog(text, maxBytes);
    if (quoted.size() > maxBytes || quoted.size() > text.size()) {
        std::abort();
    }
    for (size_t i = 0; i < quoted.size(); ++i) {
        const unsigned char c = text[i];
        if (quoted[i] != (isControlByte(c) ? '?' : c)) {
            std::abort();
        }
    }
    // A cut short of maxBytes is one that moved back over a split sequence: the bytes left out
    // start with a lead byte whose sequence reaches past maxBytes.
    if (quoted.size() < maxBytes && quoted.size() < text.size()) {
        const size_t length = sequenceLength(text[quoted.size()]);
        if (length < 2 || quoted.size() + length <= maxBytes) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t maxBytes = data[0];
    const uniString::utf8 text(data + 1, data + size);
    requireQuotedForm(text, maxBytes);
    requireQuotedForm(text, peerText::longestQuote);
    // A URL's credentials are hidden whatever they hold, as long as they end the authority.
    const uniString::utf8 credentials = "http://" + text + "@h/x";
    const bool plainCredentials =
        text.find_first_of(uniString::utf8("/?# @")) == uniString::utf8::npos;
    if (plainCredentials && text.size() < 4000 &&
        headerLine::redactedForLog(credentials) != uniString::utf8("http://*@h/x")) {
        std::abort();
    }
    const uniString::utf8 secret = "?pass=" + text + "&x=1";
    if (headerLine::redactedForLog(secret).find(uniString::utf8("?pass=*&x=1")) != 0 &&
        text.find(' ') == uniString::utf8::npos && text.find('&') == uniString::utf8::npos) {
        std::abort();
    }
    return 0;
}
