// upstreamReader: where a relay feeder reads its upstream's stream from. The connector reads the
// answer head in pieces, so the first bytes of the stream may already have come with it; the
// feeder is handed those and takes them before anything from the socket. A feeder that read
// ahead (to learn what the stream is) puts what it read back, to be read again first.
// Belongs to one feeder on its network thread; no lock.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <vector>

class upstreamReader {
public:
    explicit upstreamReader(std::vector<unsigned char> early = {}) : m_early(std::move(early)) {}

    // Up to wanted bytes into into: from the early bytes while any are left, else one recv() on
    // the socket, with recv()'s result and errno.
    ssize_t receive(int socket, unsigned char* into, size_t wanted);
    bool holdsEarlyBytes() const { return m_at < m_early.size(); }
    // The bytes are read again, before anything not yet read.
    void putBack(const std::vector<unsigned char>& bytes);

private:
    std::vector<unsigned char> m_early;
    size_t m_at = 0;
};
