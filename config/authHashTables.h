// The administration credential tables: for stream id N (0 for the server-wide entry) the
// text a browser sends in an HTTP Basic authorization header for the user admin with that
// stream's password, i.e. Base64 of "admin:" followed by the password. config::checkPasswords
// refills both tables as a whole; the administration interface reads them from any network
// thread. Every access, reads included, holds authHashTablesLock while it looks an entry up
// and copies it.
#pragma once

#include "foundation/threading.h"
#include "foundation/uniString.h"

#include <map>

extern std::map<unsigned long, uniString::utf8> passwordAuthHashes;
extern std::map<unsigned long, uniString::utf8> adminPasswordAuthHashes;
extern ZELT_namespace::mutex authHashTablesLock;

// Writes the Base64 form of the NUL-terminated input, and a NUL, into output, which the
// caller sizes as 4 * ceil(n / 3) + 1 bytes for n input bytes.
void base64EncodeCString(unsigned char const* input, char* output);

// Base64 of "admin:" followed by the password's bytes.
uniString::utf8 adminCredential(uniString::utf8 const& password);
