// Header lines as the front door and the v1 source read them: one "name: value" line split
// into its trimmed parts, and the forms in which peer texts may appear in log lines (no
// password, no credentials, no control bytes). Pure functions, any thread.
#pragma once

#include "foundation/uniString.h"

namespace headerLine {

// Splits a trimmed, non-empty header line at its first ":" into a trimmed name and value.
// False when there is no ":" or the name is empty.
bool split(const uniString::utf8& line, uniString::utf8& name, uniString::utf8& value);

// A text quoted from a peer: the value of every "pass" query parameter (the name decoded,
// in any case) and the credentials of every URL ("scheme://user:password@host") replaced by
// "*", then cut as peerText::forLog cuts (control bytes shown as "?", at most
// peerText::longestQuote bytes).
uniString::utf8 redactedForLog(const uniString::utf8& text);
// A header field as the debug lines show it: the value of a field that carries credentials
// ("authorization", "proxy-authorization") hidden.
uniString::utf8 valueForLog(const uniString::utf8& lowerCaseName, const uniString::utf8& value);
// A raw header line for an error text: a line of such a field is cut after its name.
uniString::utf8 lineForLog(const uniString::utf8& line);

// The value with every byte below 0x20 (and DEL) removed: what may go into a reply header.
uniString::utf8 withoutControlBytes(const uniString::utf8& value);

} // namespace headerLine
