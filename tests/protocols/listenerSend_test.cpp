// How a listener's send result is judged: bytes taken, a wait, a player's hang-up (a broken
// pipe or a reset, the ordinary end of a listener) and the failures, with their texts.
#include "protocols/listenerSend.h"

#include "foundation/socketOps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

enum class judged { took, waits, hangUp, failure };

TEST(listenerSend, aBrokenPipeOrAResetIsAHangUpAndOtherErrorsAreFailures) {
    const struct {
        ssize_t result;
        int error;
        judged outcome;
        std::string text; // after the prefix
    } rows[] = {
        {5, 0, judged::took, ""},
        {-1, EAGAIN, judged::waits, ""},
        {-1, EINTR, judged::waits, ""},
        {-1, EPIPE, judged::hangUp,
         " Socket error while waiting to send data. " + socketErrorString(EPIPE)},
        {-1, ECONNRESET, judged::hangUp,
         " Socket error while waiting to send data. " + socketErrorString(ECONNRESET)},
        {-1, ETIMEDOUT, judged::failure,
         " Socket error while waiting to send data. " + socketErrorString(ETIMEDOUT)},
        {-1, EHOSTUNREACH, judged::failure,
         " Socket error while waiting to send data. " + socketErrorString(EHOSTUNREACH)},
        {0, 0, judged::failure, " Remote socket closed while sending data"},
    };
    const uniString::utf8 prefix("[DST 127.0.0.1:1 sid=1]");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        errno = row.error;
        try {
            const bool took = listenerSendTookBytes(row.result, prefix);
            EXPECT_EQ(took ? judged::took : judged::waits, row.outcome);
        } catch (const listenerHangUp& e) {
            EXPECT_EQ(row.outcome, judged::hangUp);
            EXPECT_EQ(e.what(), prefix.hideAsString() + row.text);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(row.outcome, judged::failure);
            EXPECT_EQ(e.what(), prefix.hideAsString() + row.text);
        }
    }
}

} // namespace
