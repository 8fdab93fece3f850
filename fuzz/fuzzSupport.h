// Helpers of the fuzz targets: the input cut into a first line and the rest, a socket pair whose
// peer end sends the input and then closes its sending side, and stepping a protocol object the
// way a network thread does, with a bound on the steps. A refusal that a protocol object throws
// is its answer to bad input, not a finding; a crash, a sanitizer report or a hang is.
#pragma once

#include "service/runner/runnable.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzzSupport {

// The bytes up to the first line feed (without it) and the bytes after it.
struct cut_t {
    std::string first;
    std::string rest;
};

inline cut_t firstLineAndRest(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t end = all.find('\n');
    if (end == std::string::npos) {
        return {all, std::string()};
    }
    return {all.substr(0, end), all.substr(end + 1)};
}

// A connected pair: the object's end is non-blocking like an accepted socket; the peer end
// sends what the input holds.
class socketPair {
public:
    socketPair() {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
            object = ends[0];
            peer = ends[1];
            fcntl(object, F_SETFL, fcntl(object, F_GETFL) | O_NONBLOCK);
            fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
        }
    }
    ~socketPair() {
        if (peer != -1) {
            close(peer);
        }
    }
    socketPair(const socketPair&) = delete;
    socketPair& operator=(const socketPair&) = delete;

    // Sends what the socket takes of the bytes, then ends the peer's sending side.
    void sendAndClose(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        shutdown(peer, SHUT_WR);
    }
    // Reads and drops what the object sent, so that its sends never fill the socket.
    void drain() {
        char buffer[65536];
        while (recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
    }

    int object = -1; // handed to the object under test, which closes it
    int peer = -1;
};

// Steps the object as its network thread would, at most maxSteps time slices, draining the
// peer between them; stops when it reports done or throws.
inline void drive(runnable& r, socketPair& pair, int maxSteps) {
    for (int step = 0; step < maxSteps; ++step) {
        try {
            const runnable::timeSliceResult result = r.timeSliceOnOwnerThread();
            pair.drain();
            if (result.done) {
                return;
            }
        } catch (const std::exception&) {
            return; // the object refused the input
        }
    }
}

} // namespace fuzzSupport
