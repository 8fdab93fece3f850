// icyMetadataBlock: the ICY metadata block of a StreamTitle text, as v1 listeners send it inside
// the audio: one length byte k, then the text and NUL bytes up to 16 * k bytes. A stream builds
// the block once for each title it records, and every listener sends that one copy.
// Pure functions; any thread.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <vector>

class icyMetadataBlock {
public:
    // The longest text a block can carry: its length byte counts 16-byte units (at most 255)
    // and at least one NUL byte follows the text.
    static constexpr size_t maxTextLength = 255 * 16 - 1;

    // The text as a block can carry it: unchanged up to maxTextLength bytes; a longer one is
    // cut before a UTF-8 character boundary and closed again with "';".
    static uniString::utf8 textThatFits(const uniString::utf8& text);

    // The block for a text (empty for "nothing new": the single byte 0). The text must fit
    // (textThatFits).
    static void build(const uniString::utf8& text, std::vector<unsigned char>& block);
};
