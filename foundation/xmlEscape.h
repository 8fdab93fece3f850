// Escaping of texts put into the generated HTML and XML pages: the five markup characters
// become entity references, and what XML 1.0 does not allow in a document becomes the
// replacement character, so that a peer's bytes cannot make an answer ill-formed. Pure
// functions over a read-only table; any thread.
#pragma once

#include "foundation/uniString.h"

#include <map>
#include <string>

// The byte of each markup character and its entity: < > & ' and the double quote. Built before
// main and never changed.
extern std::map<char, std::string> const xmlEscapes;

// The text with every character XML 1.0 forbids, and every invalid UTF-8 sequence, replaced by
// U+FFFD (EF BF BD): control characters other than tab, line feed and carriage return, U+FFFE
// and U+FFFF, stray or missing continuation bytes, overlong forms, surrogates and values above
// U+10FFFF (each maximal invalid part becomes one U+FFFD). Markup characters stay as they are.
uniString::utf8 xmlSafeCharacters(uniString::utf8 const& text);

// xmlSafeCharacters, then every byte of the table replaced by its entity.
uniString::utf8 escapeXML(uniString::utf8 const& text);

// As above byte by byte: every byte of 0x80 and above and every control byte other than tab,
// line feed and carriage return written as a numeric reference "&#" + value + ";", except that
// the control bytes XML forbids, NUL among them, become the reference of U+FFFD.
std::string escapeXML(std::string const& text);
