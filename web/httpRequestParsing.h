// The socket-free part of reading an HTTP request: the request line into its words, path and
// query. (Header lines are split by protocols/headerLine.h, shared with the v1 source.) Pure
// functions, any thread.
#pragma once

#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"

#include <string>

namespace httpRequestParsing {

// Fills method, path, rawProtocol, protocol, version and queryParams of request from the
// request line (already trimmed). Words are separated by runs of blanks (0x20 only); exactly
// three are needed and the third must hold a "/". Otherwise throws std::runtime_error
// logPrefix + " Badly formed HTTP request [" + the line, redacted for the log, + "]".
void parseRequestLine(const std::string& requestLine, const uniString::utf8& logPrefix,
                      HTTPRequestInfo& request);

// The query text after "?" into the parameter map: pieces between "&" (empty ones dropped),
// each split at its first "=" and percent-decoded; a later name replaces an earlier value.
void parseQuery(const std::string& query, HTTPRequestInfo::fieldMap_t& params);

} // namespace httpRequestParsing
