// Pieces shared by the files of httpServer_Connection: the refusal that a reading step throws for
// a request the connection answers with a status of its own before it closes, the statuses of
// the refusals, and the buffer size a connection keeps between requests. Pure, runner thread.
#pragma once

#include "httpframework/httpServer_RequestEntry.h"

#include <cstddef>
#include <stdexcept>
#include <string>

// The failure text (the connection's last error) and the whole answer sent before the close.
struct httpServer_refusal : std::runtime_error {
    httpServer_refusal(char const* text, std::string answer_)
        : std::runtime_error(text), answer(std::move(answer_)) {}
    std::string answer;
};

// The statuses of the refusals.
inline char const* const httpServer_badRequest = "400 Bad Request";
inline char const* const httpServer_contentTooLarge = "413 Content Too Large";
inline char const* const httpServer_uriTooLong = "414 URI Too Long";
inline char const* const httpServer_headerTooLarge = "431 Request Header Fields Too Large";
inline char const* const httpServer_versionNotSupported = "505 HTTP Version Not Supported";

// Refuses the request: the status goes out with "Connection: close", then the connection ends.
[[noreturn]] inline void httpServer_refuse(char const* text, char const* status) {
    throw httpServer_refusal(text, httpServer_closingAnswer(status));
}

// An input buffer that grew past this for a large body is given back once the body is
// consumed, so a kept connection does not go on holding what its largest request needed.
constexpr std::size_t httpServer_keptBufferBytes = 65536;
