// Password validation and the credential tables: Base64 of "admin:" + password against known
// values, the two error lines, and the refill of both tables.
#include "config/authHashTables.h"

#include "config/config.h"
#include "configTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The encoder gets no length and has to find the end of the text itself, so the input must not
// hold a null byte.
std::string encodedCString(std::string const& input) {
    // Base64 takes 4 characters for each started group of 3 bytes, plus the closing null: the 12
    // bytes of "admin:secret" need 4 * 4 + 1 = 17. Because of the 'X' fill, a null written too
    // late would leave extra characters in the result.
    std::vector<char> output(4 * ((input.size() + 2) / 3) + 1, 'X');
    base64EncodeCString(reinterpret_cast<unsigned char const*>(input.c_str()), output.data());
    return std::string(output.data());
}

TEST(configCredentials, base64OfKnownTexts) {
    struct row {
        std::string input;
        char const* encoded;
    };
    // Lengths 0 to 3 cover the results without padding, with two signs and with one. The row of
    // bytes above 0x7F checks that they are encoded as unsigned values.
    row const rows[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"\xff\xfe\x80", "//6A"},
        {"admin:secret", "YWUkaM59x0YpbvG0"},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(encodedCString(r.input), r.encoded) << r.input;
    }
    // An empty password still encodes "admin:", 6 bytes that give 8 characters. The table tests
    // below expect this value wherever no password applies.
    EXPECT_EQ(adminCredential(""), "YWRtaW46");
    EXPECT_EQ(adminCredential("secret"), "YWUkaM59x0YpbvG0");
    EXPECT_EQ(adminCredential("p\xC3\xA4ssw\xC3\xB6rd"), "YWSevO01uIMof5Q7a8RpKW==");

    std::string const longPassword(4998, 'z'); // "admin:" + it is 5004 bytes
    uniString::utf8 const encoded = adminCredential(longPassword);
    // 5004 bytes are 1668 full groups of 3, so the result is 6672 characters without padding.
    ASSERT_EQ(encoded.size(), 4u * 5004 / 3);
    EXPECT_EQ(encodedCString("admin:" + longPassword), encoded.hideAsString());
}

class configPasswords : public ::testing::Test {
protected:
    // The tests assign passwords to globalConfig, which outlives the fixture; without this they
    // would reach the next test as server-wide fallbacks.
    void TearDown() override { globalConfig.clearAll(); }

    // The admin password comes before the source password here. Stream 7 below, with "adm" and
    // "own", would land in the wrong tables if the two were swapped.
    static config::streamConfig stream(unsigned long id, char const* admin, char const* source) {
        return config::streamConfig(id, "", "", "", 0, admin, source, "", true, true);
    }
    // The copy is made while the lock is held, because the return value is built before the local
    // lock object is destroyed. Callers can then read it without the lock.
    static std::map<unsigned long, uniString::utf8>
    copyOf(std::map<unsigned long, uniString::utf8> const& table) {
        stackLock hold(authHashTablesLock);
        return table;
    }
};

TEST_F(configPasswords, streamWithoutAdminPasswordIsAdministeredWithItsPassword) {
    globalConfig.assign_password(0, "src");
    logCapture log;
    // False means that no stream was reported, so the log must be empty as well.
    EXPECT_FALSE(globalConfig.checkPasswords({{1, stream(1, "", "")}}));
    EXPECT_TRUE(log.lines().empty());
    auto const source = copyOf(passwordAuthHashes);
    auto const admin = copyOf(adminPasswordAuthHashes);
    EXPECT_EQ(source.at(0), "YWRtaW46c3Jj");
    EXPECT_EQ(admin.at(0), "YWRtaW46");
    // Stream 1 has no password of its own: its source entry falls back to the server-wide "src",
    // and with no admin password anywhere its admin entry takes "src" too.
    EXPECT_EQ(source.at(1), "YWRtaW46c3Jj");
    EXPECT_EQ(admin.at(1), "YWRtaW46c3Jj");
}

TEST_F(configPasswords, matchingAndMissingPasswordsAreReported) {
    logCapture log;
    config::streamConfigs_t const streams = {
        {2, stream(2, "same", "same")},
        {5, stream(5, "", "")},
        {7, stream(7, "adm", "own")},
    };
    // One reported stream is enough for true. Stream 7 has two different passwords and gets no
    // line.
    EXPECT_TRUE(globalConfig.checkPasswords(streams));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "E [CONFIG] Stream 2 cannot have matching passwords for `adminpassword' and "
                  "`password'.",
                  "E [CONFIG] Stream 5 does not have any passwords specified.",
              }));
    // A reported stream still gets its entries: stream 2 has the same value in both tables, and
    // stream 5 has the bare "admin:".
    auto const source = copyOf(passwordAuthHashes);
    auto const admin = copyOf(adminPasswordAuthHashes);
    EXPECT_EQ(source.at(2), "YWRtaW46c2FtZQ==");
    EXPECT_EQ(admin.at(2), "YWRtaW46c2FtZQ==");
    EXPECT_EQ(source.at(5), "YWRtaW46");
    EXPECT_EQ(admin.at(5), "YWRtaW46");
    EXPECT_EQ(source.at(0), "YWRtaW46");
    EXPECT_EQ(admin.at(7), "YWRtaW46YWRt");
    EXPECT_EQ(source.at(7), "YWRtaW46b3du");
}

// The start-up gives an empty adminpassword the value of password: a stream that takes both
// server-wide passwords is administered with its source password and is no matching pair. A
// stream that sets an admin password equal to its password still is.
TEST_F(configPasswords, adminPasswordTakenFromThePasswordIsNoMatchingPair) {
    globalConfig.assign_password(0, "src");
    globalConfig.assign_adminPassword(0, "src");
    for (unsigned long id = 1; id <= 4; ++id) {
        globalConfig.assign_stream_ID(id, std::to_string(id));
    }
    // Stream 1 takes both server-wide passwords and stream 2 only the admin one. Stream 3 names
    // "src" itself, which equals the source password it falls back to, and stream 4 sets both to
    // "four".
    globalConfig.assign_stream_password(2, "two");
    globalConfig.assign_stream_adminPassword(3, "src");
    globalConfig.assign_stream_adminPassword(4, "four");
    globalConfig.assign_stream_password(4, "four");
    logCapture log;
    EXPECT_TRUE(globalConfig.checkPasswords(globalConfig.getStreamConfigs()));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "E [CONFIG] Stream 3 cannot have matching passwords for `adminpassword' and "
                  "`password'.",
                  "E [CONFIG] Stream 4 cannot have matching passwords for `adminpassword' and "
                  "`password'.",
              }));
    auto const admin = copyOf(adminPasswordAuthHashes);
    EXPECT_EQ(admin.at(1), adminCredential("src"));
    EXPECT_EQ(admin.at(2), adminCredential("src"));
    EXPECT_EQ(copyOf(passwordAuthHashes).at(2), adminCredential("two"));

    // Changing one side of each pair is enough to end the match.
    globalConfig.assign_stream_adminPassword(3, "three");
    globalConfig.assign_stream_password(4, "other");
    EXPECT_FALSE(globalConfig.checkPasswords(globalConfig.getStreamConfigs()));
}

TEST_F(configPasswords, tablesAreRefilledAsAWhole) {
    EXPECT_FALSE(globalConfig.checkPasswords({{1, stream(1, "a", "b")}, {2, stream(2, "c", "d")}}));
    globalConfig.assign_adminPassword(0, "adm");
    globalConfig.assign_password(0, "src");
    EXPECT_FALSE(globalConfig.checkPasswords({{2, stream(2, "", "")}}));
    auto const admin = copyOf(adminPasswordAuthHashes);
    // What remains is key 0 for the server-wide passwords and key 2. Stream 1 was only in the
    // first call, so its entry must be gone.
    EXPECT_EQ(admin.size(), 2u);
    EXPECT_EQ(admin.count(1), 0u);
    // Stream 2 had "c" and "d" in the first call; without passwords of its own it now gets the
    // server-wide ones.
    EXPECT_EQ(admin.at(2), "YWRtaW46YWRt");
    EXPECT_EQ(copyOf(passwordAuthHashes).at(2), "YWRtaW46c3Jj");
}

} // namespace
