// The administration's two ways of giving a password, on the real binary with curl: for a
// table of password configurations, every password in the "pass" query value and as curl's
// Basic credentials for the user admin reaches the same answer for the title update, the
// stream page and the summary page, and that answer is the one the configuration gives it.
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What curl reports: the status code, "000" when the server closed without an answer (the
// title update answers nothing).
constexpr char const* accepted = "200";
constexpr char const* refused = "401";
constexpr char const* silent = "000";

// The three requests: the title update of stream 1, its page, the summary.
struct expected_t {
    char const* titleUpdate;
    char const* streamPage;
    char const* summary;
};

struct passwordConfig_t {
    char const* name;
    std::vector<std::string> lines;              // after the base (sourcepass, adminpass)
    std::map<std::string, expected_t> passwords; // every password not named is refused
};

void PrintTo(passwordConfig_t const& row, std::ostream* out) {
    *out << row.name;
}

class adminCredentialForms : public kxtest::serverBinaryTest,
                             public ::testing::WithParamInterface<passwordConfig_t> {
protected:
    // curl's status code for the target, with the password in the query or as Basic
    // credentials.
    std::string statusOf(std::string const& target, std::string const& password, bool inQuery) {
        std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
        std::vector<std::string> argv{"curl", "-s",           "-o",         "/dev/null",
                                      "-w",   "%{http_code}", "--max-time", "10"};
        if (inQuery) {
            url += "&pass=" + password;
        } else {
            argv.push_back("-u");
            argv.push_back("admin:" + password);
        }
        argv.push_back(url);
        std::string output;
        kxtest::runProgram(argv, output, 20s);
        return output;
    }

    int port = 0;
};

TEST_P(adminCredentialForms, bothFormsOfEveryPasswordReachTheSameAnswer) {
    ASSERT_FALSE(kxtest::findProgram("curl").empty())
        << "curl is not installed; scripts/test installs it";
    passwordConfig_t const& row = GetParam();
    kxtest::serverProcess server(row.lines);
    port = server.portBase();
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();

    std::vector<std::string> passwords{"sourcepass", "adminpass", "s1-source", "s1-admin", "wrong"};
    for (std::string const& password : passwords) {
        auto const named = row.passwords.find(password);
        expected_t const expected =
            named == row.passwords.end() ? expected_t{refused, refused, refused} : named->second;
        std::pair<char const*, char const*> const requests[] = {
            {"/admin.cgi?sid=1&mode=updinfo&song=Title", expected.titleUpdate},
            {"/admin.cgi?sid=1", expected.streamPage},
            {"/admin.cgi?sid=0", expected.summary},
        };
        for (auto const& [target, answer] : requests) {
            std::string const inQuery = statusOf(target, password, true);
            std::string const asBasic = statusOf(target, password, false);
            EXPECT_EQ(inQuery, asBasic) << password << " " << target;
            EXPECT_EQ(inQuery, answer) << password << " in the query, " << target;
            EXPECT_EQ(asBasic, answer) << password << " as Basic credentials, " << target;
        }
    }
    EXPECT_EQ(server.output().find("s1-admin"), std::string::npos) << "a password was logged";
}

expected_t const everything{silent, accepted, accepted};
expected_t const titlesOnly{silent, refused, refused};
expected_t const streamAdmin{silent, accepted, refused};
expected_t const summaryOnly{refused, refused, accepted};

INSTANTIATE_TEST_SUITE_P(
    adminEndToEnd, adminCredentialForms,
    ::testing::Values(
        // Without adminpassword the start-up makes password the admin password too.
        passwordConfig_t{"onlyPassword", {"adminpassword="}, {{"sourcepass", everything}}},
        passwordConfig_t{
            "bothServerWide", {}, {{"sourcepass", titlesOnly}, {"adminpass", everything}}},
        // A stream with its own source password but no admin password of its own is
        // administered with the server-wide admin password; its own password sets titles.
        passwordConfig_t{"streamOwnSource",
                         {"streamid_1=1", "streampassword_1=s1-source"},
                         {{"s1-source", titlesOnly}, {"adminpass", everything}}},
        passwordConfig_t{"onlyPasswordAndStreamOwnSource",
                         {"adminpassword=", "streamid_1=1", "streampassword_1=s1-source"},
                         {{"s1-source", titlesOnly}, {"sourcepass", everything}}},
        passwordConfig_t{
            "streamOwnAdmin",
            {"streamid_1=1", "streamadminpassword_1=s1-admin"},
            {{"sourcepass", titlesOnly}, {"adminpass", summaryOnly}, {"s1-admin", streamAdmin}}},
        passwordConfig_t{
            "streamOwnBoth",
            {"streamid_1=1", "streampassword_1=s1-source", "streamadminpassword_1=s1-admin"},
            {{"s1-source", titlesOnly}, {"adminpass", summaryOnly}, {"s1-admin", streamAdmin}}}),
    [](::testing::TestParamInfo<passwordConfig_t> const& info) { return info.param.name; });

} // namespace
