// Escaping of texts put into the generated HTML and XML pages: the five markup characters
// become entity references. Pure functions over a read-only table; any thread.
#pragma once

#include "foundation/uniString.h"

#include <map>
#include <string>

// The byte of each markup character and its entity: < > & ' and the double quote. Built before
// main and never changed.
extern std::map<char, std::string> const xmlEscapes;

// Every byte of the table replaced by its entity; every other byte copied.
uniString::utf8 escapeXML(uniString::utf8 const& text);

// As above, and also every byte of 0x80 and above and every control byte other than NUL, tab,
// line feed and carriage return written as a numeric reference "&#" + value + ";", byte by byte.
std::string escapeXML(std::string const& text);
