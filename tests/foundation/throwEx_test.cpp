// Tests of the thrower: the exception type asked for, the message byte for byte whatever
// form it came in, and the retry exception of the directory client.
#include "foundation/throwEx.h"

#include "directory/webClient.h"

#include <gtest/gtest.h>

using uniString::utf8;

namespace {

// Sends messages through throwEx as std::string, utf8 and C strings and compares what() with the
// original bytes. whatOf catches by the requested type E, so an unrelated exception escapes and
// fails the test. The remaining checks pin down how the exception types derive from one another,
// which handlers elsewhere can rely on.
template <typename E, typename M> std::string whatOf(M const& message) {
    try {
        throwEx<E>(message);
    } catch (E const& e) {
        return e.what();
    }
    return "not thrown";
}

TEST(throwEx, messageReachesWhatUnchanged) {
    // 0xFF and 0x80 do not form valid UTF-8 here, so any validation or re-encoding on the way
    // would change the text.
    std::string const withHighBytes("Could not open \xC3\xA9\xFF\x80");
    EXPECT_EQ(whatOf<std::runtime_error>(std::string()), "");
    EXPECT_EQ(whatOf<std::runtime_error>(utf8()), "");
    EXPECT_EQ(whatOf<std::runtime_error>(""), "");
    EXPECT_EQ(whatOf<std::runtime_error>(withHighBytes), withHighBytes);
    EXPECT_EQ(whatOf<std::runtime_error>(utf8(withHighBytes)), withHighBytes);
    EXPECT_EQ(whatOf<std::runtime_error>(withHighBytes.c_str()), withHighBytes);
    EXPECT_EQ(whatOf<std::runtime_error>(utf8("Parse error in url (") + "x" + ")"),
              "Parse error in url (x)");
    // A null pointer must count as an empty message; building a std::string straight from it would
    // be undefined behaviour.
    EXPECT_EQ(whatOf<std::runtime_error>(static_cast<char const*>(nullptr)), "");
}

TEST(throwEx, taggedErrorIsARuntimeError) {
    EXPECT_EQ(whatOf<tagged_error>(utf8("[BAN] No ban file.")), "[BAN] No ban file.");
    EXPECT_EQ(whatOf<tagged_error>("[RIP] No rip file."), "[RIP] No rip file.");
    EXPECT_THROW(throwEx<tagged_error>("x"), std::runtime_error);
    EXPECT_THROW(throwEx<tagged_error>("x"), std::exception);
    try {
        throwEx<std::runtime_error>("plain");
    } catch (tagged_error const&) {
        FAIL() << "a plain runtime error must not look tagged";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "plain");
    }
}

TEST(throwEx, retryExceptionCarriesItsText) {
    using retry = webClient::immediate_retry_exception;
    EXPECT_EQ(whatOf<retry>(utf8("Reconnect \xFE now")), "Reconnect \xFE now");
    EXPECT_EQ(whatOf<retry>(std::string("again")), "again");
    EXPECT_THROW(throwEx<retry>(std::string("x")), std::runtime_error);
}

} // namespace
