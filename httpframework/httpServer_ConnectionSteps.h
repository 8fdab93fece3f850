// Pieces shared by the files of httpServer_Connection: the refusal that a reading step throws for
// a request the connection answers with a status of its own before it closes, and the buffer
// size a connection keeps between requests. Pure, runner thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

// The failure text (the connection's last error) and the whole answer sent before the close.
struct httpServer_refusal : std::runtime_error {
    httpServer_refusal(char const* text, std::string answer_)
        : std::runtime_error(text), answer(std::move(answer_)) {}
    std::string answer;
};

// An input buffer that grew past this for a large body is given back once the body is
// consumed, so a kept connection does not go on holding what its largest request needed.
constexpr std::size_t httpServer_keptBufferBytes = 65536;
