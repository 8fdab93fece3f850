// The log form of a peer's text. Pure; any thread.
#include "foundation/peerText.h"

namespace peerText {

namespace {

bool isControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool isContinuationByte(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The bytes a UTF-8 sequence that starts with c holds; 1 for a byte that starts none.
size_t sequenceLength(unsigned char c) {
    if ((c & 0xE0) == 0xC0) {
        return 2;
    }
    if ((c & 0xF0) == 0xE0) {
        return 3;
    }
    if ((c & 0xF8) == 0xF0) {
        return 4;
    }
    return 1;
}

// Where the cut at maxBytes ends, moved back to the start of a sequence it would split.
size_t cutAt(const uniString::utf8& text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text.size();
    }
    size_t start = maxBytes;
    while (start > 0 && maxBytes - start < 3 && isContinuationByte(text[start])) {
        --start;
    }
    const bool split = start < maxBytes && start + sequenceLength(text[start]) > maxBytes;
    return split ? start : maxBytes;
}

} // namespace

uniString::utf8 forLog(const uniString::utf8& text, size_t maxBytes) {
    uniString::utf8 quoted(text.substr(0, cutAt(text, maxBytes)));
    for (auto& c : quoted) {
        if (isControlByte(c)) {
            c = '?';
        }
    }
    return quoted;
}

} // namespace peerText
