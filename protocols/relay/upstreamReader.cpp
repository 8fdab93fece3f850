// A relay feeder's input: the bytes read with the answer head, then the socket. The feeder's
// network thread.
#include "protocols/relay/upstreamReader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <utility>

ssize_t upstreamReader::receive(int socket, unsigned char* into, size_t wanted) {
    if (!holdsEarlyBytes()) {
        return ::recv(socket, into, wanted, 0);
    }
    const size_t count = std::min(wanted, m_early.size() - m_at);
    std::memcpy(into, m_early.data() + m_at, count);
    m_at += count;
    if (!holdsEarlyBytes()) {
        m_early = std::vector<unsigned char>(); // its memory goes
        m_at = 0;
    }
    return static_cast<ssize_t>(count);
}

void upstreamReader::putBack(const std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> unread(bytes);
    unread.insert(unread.end(), m_early.begin() + static_cast<std::ptrdiff_t>(m_at), m_early.end());
    m_early = std::move(unread);
    m_at = 0;
}
