// Reading a head into a buffer and splitting its lines. Runs on the owning connection's network
// thread; reads the configuration getters without a lock.
#include "service/runner/headReader.h"

#include "config/config.h"
#include "foundation/throwEx.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>

void headReader::startHead(serviceSteadyTime startTime) {
    m_headStart = startTime;
    // Gives the new head its full size allowance; bytes still buffered count against it again
    // through buffered().
    m_headBytes = 0;
}

void headReader::startHead(long wallSecond) {
    // Turns the wall-clock age into a steady start time: with the wall clock at 1005 and
    // wallSecond 1000, the head started 5 seconds ago. Later changes of the wall clock no longer
    // affect the limit.
    startHead(serviceSteadyNow() -
              std::chrono::seconds(static_cast<long>(serviceNow()) - wallSecond));
}

// The start time is kept, so a new head after this still needs startHead to get its own time
// limit.
void headReader::clear() {
    m_buffer.clear();
    m_start = 0;
    m_scanned = 0;
    m_headBytes = 0;
}

size_t headReader::take(unsigned char* out, size_t max) {
    const size_t count = std::min(max, buffered());
    std::memcpy(out, m_buffer.data() + m_start, count);
    m_start += count;
    // The scanned count is relative to m_start, which has just moved; an old value could skip over
    // a "\n".
    m_scanned = 0;
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    }
    return count;
}

bool headReader::completeLine(size_t& length) {
    const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start);
    // Resumes behind the bytes searched earlier, so a line that arrives in many small pieces is
    // not searched from its beginning each time.
    const auto end = std::find(begin + static_cast<std::ptrdiff_t>(m_scanned), m_buffer.end(),
                               static_cast<unsigned char>('\n'));
    if (end == m_buffer.end()) {
        m_scanned = buffered();
        return false;
    }
    // Counts the "\n" itself: for "AB\r\n" the distance is 3 and the length 4.
    length = static_cast<size_t>(end - begin) + 1;
    return true;
}

// Relies on getLine having checked that the head is below maxHeadBytes. With no room left, recv
// would be asked for 0 bytes, and its result of 0 would be taken for the peer's close. With 30000
// bytes taken and 1000 buffered, the room is 1768.
bool headReader::receivePiece(int socket, const uniString::utf8& prefix) {
    // Never more than the head may still hold: what a peer sends beyond it is left in the
    // socket until the head is complete, so the buffer stays within maxHeadBytes.
    const size_t room = maxHeadBytes - m_headBytes - buffered();
    unsigned char piece[readPieceBytes];
    for (;;) {
        const ssize_t r = ::recv(socket, piece, std::min(room, sizeof(piece)), 0);
        const afterReceive next = judgeReceive(r, prefix);
        if (next == afterReceive::retry) {
            continue;
        }
        if (next == afterReceive::wait) {
            return false;
        }
        // Taken bytes are dropped only when new ones arrive. m_scanned stays valid because it
        // counts from the first byte not yet taken, which moves to the front.
        if (m_start != 0) {
            m_buffer.erase(m_buffer.begin(),
                           m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
            m_start = 0;
        }
        m_buffer.insert(m_buffer.end(), piece, piece + r);
        return true;
    }
}

long headReader::getLine(int socket, uniString::utf8& line, const uniString::utf8& prefix) {
    const size_t maxLine = globalConfig.maxHeaderLineSize();
    const long limit = readTimeLimit();
    size_t length = 0;
    // A line that is already buffered is returned without a receive or a time check, so one piece
    // can serve several calls.
    while (!completeLine(length)) {
        // No "\n" is buffered at this point, so more than maxLine bytes can no longer become a
        // permitted line, and a full head has no room for its line end.
        if (buffered() > maxLine || m_headBytes + buffered() >= maxHeadBytes) {
            throwEx<std::runtime_error>(prefix + " protocol header line is too large");
        }
        const auto left = std::chrono::seconds(limit) - (serviceSteadyNow() - m_headStart);
        if (left.count() <= 0) {
            throwEx<std::runtime_error>(prefix + " Timeout waiting for data");
        }
        if (!receivePiece(socket, prefix)) {
            // Whole seconds, rounded up: the next call meets the limit itself.
            return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(left).count());
        }
    }
    // Needed besides the check in the loop: one piece can bring an overlong line together with its
    // "\n", and the loop then ends without testing the size.
    if (length > maxLine || m_headBytes + length > maxHeadBytes) {
        throwEx<std::runtime_error>(prefix + " protocol header line is too large");
    }
    const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start);
    line.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
    m_start += length;
    m_scanned = 0;
    // Moves the line from buffered() to the taken bytes, so the sum checked against maxHeadBytes
    // stays the same.
    m_headBytes += length;
    return 0;
}
