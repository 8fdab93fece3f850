// httpClient_RequestResponseEntry: one result of a client request: a progress or retry text
// (type 0), the final failure text (type 1) or the complete response (type 2). The connection
// fills a response on its runner thread and hands it over through a callback; from then on the
// entry belongs to whoever received it.
#pragma once

#include "httpframework/refCountBaseMT.h"

#include <map>
#include <string>

class httpClient_RequestResponseEntry : public refCountBaseMT {
public:
    enum { statusEntry = 0, errorEntry = 1, responseEntry = 2 };

    int getType() const { return type; }
    std::string const& getReason() const { return reason; }
    std::string const& getHttpVersion() const { return httpVersion; }
    int getStatusCode() const { return statusCode; }
    std::map<std::string, std::string> const& getHeaders() const { return headers; }
    std::string const& getBody() const { return body; }

    // Set by whoever posts the entry into a result queue; the connection never sets it.
    int type = 0;
    // Status entry: the progress or retry text; error entry: the failure text; response: the
    // reason phrase of the status line.
    std::string reason;
    std::string httpVersion;
    int statusCode = 0;
    // Header and trailer lines by exact name (a repeated name keeps its last value).
    std::map<std::string, std::string> headers;
    std::string body;
};
