// Whether a connection's first line is an HTTP request line: an upper-case method, one blank,
// a target without blanks, one blank and "HTTP/" digit "." digit. Pure functions, any thread.
//
// A v1 source's first line is its password, which may be any text; only a line of exactly this
// shape is taken for HTTP. Methods are upper case as every HTTP method is, so a lower-case line
// ("get / HTTP/1.0") stays a password line.
#pragma once

#include "foundation/uniString.h"

namespace httpRequestLine {

// line: the first line with its line end removed. On true, method holds the method.
bool parse(const uniString::utf8& line, uniString::utf8& method);

// A method by which encoders send a stream over HTTP instead of the ICY protocol.
bool isSourceMethod(const uniString::utf8& method);

} // namespace httpRequestLine
