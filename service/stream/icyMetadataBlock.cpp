// The ICY metadata block: cutting a text to fit and laying it out. Pure; any thread.
#include "service/stream/icyMetadataBlock.h"

#include <algorithm>
#include <cassert>

namespace {

constexpr size_t metadataUnit = 16;
const uniString::utf8 metadataClose("';");

bool isUTF8Continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

const uniString::utf8 streamTitleOpen("StreamTitle='");

// The first bytes of text, at most limit of them, ending before a UTF-8 character boundary.
uniString::utf8 cutBefore(const uniString::utf8& text, size_t limit) {
    size_t cut = limit;
    // text[cut] is the first byte left out; while it continues a character, the cut moves back, so
    // that character is dropped whole. Reading it needs a text longer than limit, which both
    // callers check first.
    while (cut > 0 && isUTF8Continuation(text[cut])) {
        --cut;
    }
    return uniString::utf8(text.substr(0, cut));
}

} // namespace

uniString::utf8 icyMetadataBlock::textThatFits(const uniString::utf8& text) {
    if (text.size() <= maxTextLength) {
        return text;
    }
    // The closing two bytes are taken off first, so the result is at most 4077 + 2 = 4079 bytes.
    size_t cut = maxTextLength - metadataClose.size();
    while (cut > 0 && isUTF8Continuation(text[cut])) {
        --cut;
    }
    return uniString::utf8(text.substr(0, cut)) + metadataClose;
}

uniString::utf8 icyMetadataBlock::titleThatFits(const uniString::utf8& title) {
    return title.size() <= maxTitleLength ? title : cutBefore(title, maxTitleLength);
}

uniString::utf8 icyMetadataBlock::streamTitleThatFits(const uniString::utf8& text) {
    // 13 + 4080 + 2 = 4095 bytes, above maxTextLength, so a result may still need textThatFits
    // before build.
    const size_t longest = streamTitleOpen.size() + maxTitleLength + metadataClose.size();
    if (text.size() <= longest) {
        return text;
    }
    return cutBefore(text, longest - metadataClose.size()) + metadataClose;
}

void icyMetadataBlock::build(const uniString::utf8& text, std::vector<unsigned char>& block) {
    assert(text.size() <= maxTextLength && "metadata text must fit one block");
    // Adding a whole unit before dividing leaves room for a NUL: 15 bytes take 1 unit, 16 take 2,
    // and 4079 take 255, the most block[0] can hold.
    const size_t units = text.empty() ? 0 : (text.size() + metadataUnit) / metadataUnit;
    block.assign(1 + units * metadataUnit, 0);
    block[0] = static_cast<unsigned char>(units);
    std::copy(text.begin(), text.end(), block.begin() + 1);
}
