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

    // The longest title a stream keeps: what the 255 units of a block hold. Its StreamTitle text
    // is cut again to maxTextLength when the block is built.
    static constexpr size_t maxTitleLength = 255 * 16;

    // The title cut to maxTitleLength bytes before a UTF-8 character boundary (unchanged when it
    // fits).
    static uniString::utf8 titleThatFits(const uniString::utf8& title);

    // The StreamTitle text of a title cut by titleThatFits ("StreamTitle='" + title + "';"):
    // unchanged when its title fits, else cut the same way and closed again with "';".
    static uniString::utf8 streamTitleThatFits(const uniString::utf8& text);

    // The block for a text (empty for "nothing new": the single byte 0). The text must fit
    // (textThatFits).
    static void build(const uniString::utf8& text, std::vector<unsigned char>& block);
};
