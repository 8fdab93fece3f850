// The directory service's HTTP client. For now it holds only the exception a request throws
// to be retried at once; the client itself runs as a runnable on a network thread.
#pragma once

#include "foundation/uniString.h"

#include <stdexcept>

class webClient {
public:
    // Thrown inside the client's time slice: counts one attempt, then reconnects and resends.
    class immediate_retry_exception : public std::runtime_error {
    public:
        explicit immediate_retry_exception(uniString::utf8 const& message)
            : std::runtime_error(message.hideAsString()) {}
    };
};
