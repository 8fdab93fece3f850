// The canned protocol replies shared by sources, listeners, the HTTP front door and the
// administration pages, each written once with its length, and the test that recognises another
// server of this kind by its user agent. Constant after static initialisation; any thread.
#pragma once

#include "foundation/uniString.h"

// The build date as "Mmm dd yyyy", the one the replies and the start-up line show.
const char* buildDate();

extern const char MSG_INVALID_PASSWORD[];
extern const unsigned long MSG_INVALID_PASSWORD_LEN;
extern const char MSG_OK2[];
extern const unsigned long MSG_OK2_LEN;
extern const char MSG_ICY_401[];
extern const unsigned long MSG_ICY_401_LEN;
extern const char MSG_ICY_503[];
extern const unsigned long MSG_ICY_503_LEN;
// The first lines of a v1 listener's reply; the listener adds its own headers and the empty line.
extern const char MSG_ICY_200[];
extern const unsigned long MSG_ICY_200_LEN;
extern const char MSG_HTTP_401[];
extern const unsigned long MSG_HTTP_401_LEN;
extern const char MSG_HTTP_200_HTML[];
extern const unsigned long MSG_HTTP_200_HTML_LEN;
extern const char MSG_HTTP_404[];
extern const unsigned long MSG_HTTP_404_LEN;
extern const char MSG_HTTP_503[];
extern const unsigned long MSG_HTTP_503_LEN;
// printf format: icy-pub (%s), Max-Msg, SID, Avg-Bitrate, Max-Bitrate (%d).
extern const char MSG_QUIL20_200[];
extern const unsigned long MSG_QUIL20_200_LEN;
// printf format: icy-pub (%s), SID, Bitrate (%d), Title, Genre, URL (%s), Max-Msg (%d),
// Class-Type (%X).
extern const char MSG_QUIL21_200[];
extern const unsigned long MSG_QUIL21_200_LEN;
// printf format: the backup server's address twice (%s, %s); formatted into 1024 bytes.
extern const char MSG_HTTP_302[];
extern const unsigned long MSG_HTTP_302_LEN;
constexpr unsigned long MSG_HTTP_302_BUFFER_SIZE = 1024;

// True when the user agent names another server of this kind ("larkspan" in any case, anywhere).
bool isUserAgentRelay(const uniString::utf8& userAgent);
