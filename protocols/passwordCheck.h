// Password comparison for logins: the time taken depends on the lengths only, never on where
// the texts differ, so a peer cannot find a password byte by byte by timing refusals. Pure
// function, any thread.
#pragma once

#include "foundation/stringUtil.h"
#include "foundation/uniString.h"

// True when given holds exactly the bytes of expected.
inline bool passwordMatches(const uniString::utf8& given, const uniString::utf8& expected) {
    return stringUtil::constantTimeEquals(given, expected);
}
