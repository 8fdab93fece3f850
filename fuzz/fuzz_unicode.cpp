// Fuzz target: the UTF-8 and UTF-16 decoders of the text types and the encoders behind them.
// Input: a first byte choosing the decoder and its flags, then the bytes to decode.
#include "foundation/uniString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned choice = data[0];
    const bool allowIncomplete = (choice & 1) != 0;
    const bool asStored = (choice & 2) != 0;
    const unsigned char* bytes = data + 1;
    const size_t count = size - 1;
    uniString::utf32 text;
    try {
        if ((choice & 4) == 0) {
            text.fromUtf8(bytes, count, allowIncomplete);
        } else {
            uniString::utf16 units;
            for (size_t i = 0; i + 1 < count; i += 2) {
                units.push_back(static_cast<unsigned short>(bytes[i] | (bytes[i + 1] << 8)));
            }
            text.fromUtf16(units, asStored, allowIncomplete);
        }
    } catch (const uniString::badUnicodeData&) {
        text.fromLatin1(bytes, count);
    }
    uniString::utf8 utf8 = text.toUtf8((choice & 8) != 0);
    uniString::utf16 utf16;
    text.toUtf16(utf16, (choice & 16) != 0, asStored);
    uniString::utf32 again;
    again.fromUtf8(utf8, false); // what the encoder wrote decodes
    return 0;
}
