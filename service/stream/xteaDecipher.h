// The XTEA block decipher and the decipherment of the hexadecimal password text that a
// Quillon 2.1 source sends. Stateless free functions, callable from any thread.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>

// Deciphers the block (v[0], v[1]) in place under the four key words, over the given number of
// cycles (the password cipher uses 32).
void xteaDecipher(uint32_t v[2], uint32_t const key[4], unsigned int cycles);

// The password enciphered as hexadecimal text: every 16 digits are one block of two big-endian
// words. The key text is used as its first 16 bytes, padded with zero bytes. Never fails: text
// that is not hexadecimal deciphers to other bytes.
uniString::utf8 decipherHexString(unsigned char const* cipherText, unsigned long cipherLength,
                                  unsigned char const* keyText, unsigned long keyLength);
