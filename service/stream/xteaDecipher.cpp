// XTEA decipher of the Quillon 2.1 password text; stateless.
#include "service/stream/xteaDecipher.h"

#include "service/stream/quilMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t xteaDelta = 0x9E3779B9;
constexpr unsigned int passwordCycles = 32;
constexpr unsigned long keyBytes = 16;
constexpr unsigned long digitsPerBlock = 16;
constexpr unsigned long digitsPerWord = 8;

// One word of up to 8 hexadecimal digits read as the C library's "%8x" reads it; a text
// without a leading digit gives 0, since the password comparison fails then anyway.
uint32_t readHexWord(char const* digits) {
    char text[digitsPerWord + 1];
    std::memcpy(text, digits, digitsPerWord);
    text[digitsPerWord] = '\0';
    unsigned int value = 0;
    if (std::sscanf(text, "%8x", &value) != 1) {
        return 0;
    }
    return value;
}

// Appends the word's four big-endian bytes up to (not including) the first zero byte.
void appendWordBytes(uint32_t word, uniString::utf8& out) {
    unsigned char bytes[4];
    putBigEndian32(word, bytes);
    for (unsigned char b : bytes) {
        if (b == 0) {
            return;
        }
        out.push_back(b);
    }
}

} // namespace

void xteaDecipher(uint32_t v[2], uint32_t const key[4], unsigned int cycles) {
    uint32_t y = v[0];
    uint32_t z = v[1];
    uint32_t sum = xteaDelta * cycles;
    for (unsigned int i = 0; i < cycles; ++i) {
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
        sum -= xteaDelta;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
    }
    v[0] = y;
    v[1] = z;
}

uniString::utf8 decipherHexString(unsigned char const* cipherText, unsigned long cipherLength,
                                  unsigned char const* keyText, unsigned long keyLength) {
    uniString::utf8 result;
    if (cipherLength == 0) {
        return result;
    }
    unsigned char keyPadded[keyBytes] = {};
    if (keyLength != 0) {
        std::memcpy(keyPadded, keyText, std::min(keyLength, keyBytes));
    }
    uint32_t key[4];
    for (int i = 0; i < 4; ++i) {
        key[i] = getBigEndian32(keyPadded + 4 * i);
    }

    std::string digits(reinterpret_cast<char const*>(cipherText), cipherLength);
    if (digits.size() % digitsPerBlock != 0) {
        digits.append(digitsPerBlock - digits.size() % digitsPerBlock, '0');
    }

    for (size_t at = 0; at < digits.size(); at += digitsPerBlock) {
        uint32_t block[2] = {readHexWord(digits.data() + at),
                             readHexWord(digits.data() + at + digitsPerWord)};
        xteaDecipher(block, key, passwordCycles);
        appendWordBytes(block[0], result);
        appendWordBytes(block[1], result);
    }
    return result;
}
