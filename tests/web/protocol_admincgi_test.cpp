// The administration request over a socket pair: who is let in (as a table of credentials),
// which command each mode and sid reach, and the title update.
#include "web/protocol_admincgi.h"

#include "config/authHashTables.h"
#include "foundation/base64.h"
#include "foundation/urlUtils.h"
#include "service/lists/banList.h"
#include "service/lists/loginGuard.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "web/adminPageToken.h"
#include "web/builtinAnswers.h"
#include "webTestHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

using webtest::contains;
using webtest::str;

namespace {

// The refusal tests compare against these exact bytes, so a change in header order, letter case or
// body text of the 401 shows up as a failure here.
char const unauthorized[] =
    "HTTP/1.0 401 Unauthorized\r\nServer: Larkspan Vantor\r\nWWW-authenticate: basic "
    "realm=\"Larkspan Server\"\r\nContent-type: text/html\r\n\r\n<html><head>Unauthorized<title>"
    "Larkspan Administrator</title></head></html>";

// Builds the complete redirect answer for an exact comparison. The location appears twice, once in
// the Location header and once in the link of the body, so both must carry the same target.
std::string redirectTo(std::string const& location) {
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection: close\r\nLocation: " +
           location + "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" +
           location + "\">HERE</A> for redirect.</body></html>";
}

std::string basic(std::string const& userAndPassword) {
    return "Basic " + base64::encode<std::string>(userAndPassword);
}

// Parses "a=1&b=2" into the request's query map (values taken as decoded already).
HTTPRequestInfo requestFor(std::string const& query, std::string const& authorization = "",
                           std::string const& referer = "") {
    // Header names go into the map in lower case, and an empty argument leaves its header out
    // altogether, so a row with "" tests a missing header and not an empty one.
    HTTPRequestInfo request;
    request.method = "GET";
    request.path = "/admin.cgi";
    size_t at = 0;
    // For "a=1&b=2" (7 characters) the first pass takes "a=1" and moves to 4. The second finds no
    // further '&', takes "b=2" up to 7 and moves to 8, which ends the loop.
    while (at <= query.size() && !query.empty()) {
        size_t const end = std::min(query.find('&', at), query.size());
        std::string const piece = query.substr(at, end - at);
        size_t const eq = piece.find('=');
        if (!piece.empty()) {
            // Only the first '=' splits a piece. "bandst=" and a bare "bandst" both give the key
            // with an empty value, and a repeated key keeps its last value.
            request.queryParams[piece.substr(0, eq)] =
                eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        }
        at = end + 1;
    }
    if (!authorization.empty()) {
        request.headers["authorization"] = authorization;
    }
    if (!referer.empty()) {
        request.headers["referer"] = referer;
    }
    return request;
}

// Runs one administration object to its end and returns what the peer received.
std::string answerTo(HTTPRequestInfo const& request) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair";
        return "";
    }
    // The same thread steps the server side and later reads the peer side, so a blocking call on
    // this end could hang the test.
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    {
        // The inner scope destroys the object before the peer end is read. The read below blocks
        // until end of stream and nothing here closes pair[0], so the helper relies on the object
        // having closed it by then.
        protocol_admincgi admin(pair[0], "client.example", "192.0.2.50", 50000, request);
        // The steps run back to back, without waiting for the sockets or timeouts a slice asks
        // for. The limit keeps an object that never finishes from hanging the test; its answer
        // then comes back empty or cut short.
        for (int step = 0; step < 1000; ++step) {
            runnable::timeSliceResult const r = admin.timeSlice();
            if (r.done) {
                break;
            }
        }
    }
    std::string received;
    char buffer[4096];
    for (;;) {
        ssize_t const n = read(pair[1], buffer, sizeof(buffer));
        // End of stream and a read error both end the loop. An answer of no bytes is a valid
        // result, which the tests of silent title updates expect.
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    close(pair[1]);
    return received;
}

} // namespace

// Sets up four kinds of stream: stream 1 has no passwords of its own, stream 2 has both, stream 3
// has only a source password, and sid 0 stands for the whole server.
class adminRequest : public webtest::webFixture {
protected:
    void SetUp() override {
        webFixture::SetUp();
        // The guard is shared by the whole process and answerTo uses one fixed address, so
        // failures left by one test would delay the logins of the next.
        processAdminLoginGuard().clearForTesting();
        globalConfig.setOption("password", "srcpass");
        globalConfig.setOption("adminpassword", "adminpass");
        globalConfig.native_assign_stream_password(2, "s2src");
        globalConfig.native_assign_stream_adminPassword(2, "s2admin");
        globalConfig.native_assign_stream_password(3, "s3src");
        // The hash tables are filled by hand to match the options above. A password changed in one
        // place must be changed in the other, as the last-password test below does.
        stackLock hold(authHashTablesLock);
        passwordAuthHashes = {{0, adminCredential("srcpass")},
                              {2, adminCredential("s2src")},
                              {3, adminCredential("s3src")}};
        // Stream 3 has no administrator password of its own, so its entry holds the server-wide
        // one. Stream 1 has no entry at all, yet tests below expect "adminpass" to open it.
        adminPasswordAuthHashes = {{0, adminCredential("adminpass")},
                                   {2, adminCredential("s2admin")},
                                   {3, adminCredential("adminpass")}};
    }
    void TearDown() override {
        processAdminLoginGuard().clearForTesting();
        {
            // The braces release the lock before the base fixture's teardown runs.
            stackLock hold(authHashTablesLock);
            passwordAuthHashes.clear();
            adminPasswordAuthHashes.clear();
        }
        webFixture::TearDown();
    }
};

// Shows how far each password reaches. A source password is good for a title update but not for
// the pages, and a stream's own administrator password takes the place of the server-wide one for
// that stream.
TEST_F(adminRequest, authenticationTable) {
    // The value "other" means the request was let in without saying which answer it gets.
    enum outcome_t { refused, streamPage, summary, silent, other };
    // The administrator entry in the form the hash table stores. The query accepts it for stream
    // 2, where the plain "adminpass" is refused.
    std::string const serverAdminEntry = str(adminCredential("adminpass"));
    struct row_t {
        std::string query;
        std::string authorization;
        std::string referer;
        outcome_t expected;
    };
    // A non-empty wrong pass is final even beside good Basic credentials, while an empty one lets
    // them decide. With viewxml, the server administrator reaches stream 2 only when the Referer
    // names sid=0. Ten failures from the address without a success between them would delay the
    // next login, so keep runs of refused rows short; the longest here is six.
    row_t const rows[] = {
        // Password in the query.
        {"sid=2&pass=s2admin", "", "", streamPage},
        {"sid=2&pass=s2src", "", "", refused},
        {"sid=2&pass=s2src&mode=updinfo&song=x", "", "", silent},
        {"sid=2&pass=adminpass", "", "", refused},
        {"sid=2&pass=" + serverAdminEntry, "", "", streamPage},
        {"sid=3&pass=adminpass", "", "", streamPage},
        {"sid=3&pass=s3src", "", "", refused},
        {"sid=0&pass=adminpass", "", "", summary},
        {"sid=0&pass=srcpass", "", "", refused},
        {"sid=2&pass=s2admin&mode=reload", "", "", refused},
        {"pass=srcpass&mode=updinfo&song=x", "", "", silent},
        {"sid=2&pass=wrong", basic("admin:s2admin"), "", refused},
        {"sid=2&pass=", basic("admin:s2admin"), "", streamPage},
        // Basic credentials.
        {"sid=2", basic("admin:s2admin"), "", streamPage},
        {"sid=2", basic("admin:adminpass"), "", refused},
        {"sid=2&mode=viewxml", basic("admin:adminpass"), "http://h:8000/admin.cgi?sid=0", other},
        {"sid=2&mode=viewxml", basic("admin:adminpass"), "http://h:8000/admin.cgi?sid=1", refused},
        {"sid=2", basic("admin:adminpass"), "http://h:8000/admin.cgi", refused},
        {"sid=0", basic("admin:adminpass"), "", summary},
        {"", basic("admin:adminpass"), "", summary},
        {"sid=3", basic("admin:adminpass"), "", streamPage},
        {"sid=3", basic("admin:s3src"), "", refused},
        {"sid=2", basic("root:s2admin"), "", refused},
        {"sid=2", basic("admin:s2src"), "", refused},
        {"sid=2", "Basic", "", refused},
        {"sid=2", "", "", refused},
        {"sid=0", basic("admin:s2admin"), "", refused},
        {"mode=reload", basic("admin:adminpass"), "", other},
    };
    for (auto const& row : rows) {
        std::string const answer = answerTo(requestFor(row.query, row.authorization, row.referer));
        std::string const what = row.query + " | " + row.authorization + " | " + row.referer;
        switch (row.expected) {
        case refused:
            EXPECT_EQ(answer, unauthorized) << what;
            break;
        case streamPage:
            EXPECT_TRUE(contains(answer, "Larkspan Listeners and Status")) << what;
            break;
        case summary:
            EXPECT_TRUE(contains(answer, "Larkspan Vantor Administrator Summary")) << what;
            break;
        case silent:
            EXPECT_EQ(answer, "") << what;
            break;
        // Both checks are needed: an empty answer also differs from the 401 and would otherwise
        // pass as let in.
        case other:
            EXPECT_NE(answer, unauthorized) << what;
            EXPECT_FALSE(answer.empty()) << what;
            break;
        }
    }
}

// After ten failed logins in a minute the address's next attempt, even with the right password,
// is answered only once its delay is over; the attempt meanwhile asks to be stepped again after
// the delay and sends nothing. A request without any credential is no failed login.
TEST_F(adminRequest, anAddressThatKeepsGuessingIsAnsweredLater) {
    // Time moves only through clock.advance, so the one-second delay neither slows the test nor
    // runs out early on a busy machine.
    kxtest::fakeClock clock;
    kxtest::logCapture log;
    // These five carry no credential. If they counted as failures, the guesses below would reach
    // the threshold early and the logged total would not be 10.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(answerTo(requestFor("sid=1")), unauthorized) << "the challenge";
    }
    // The attempts up to the threshold are still answered at once with the plain 401; only the one
    // after them has to wait.
    for (unsigned i = 0; i < loginGuard::failuresBeforeDelay; ++i) {
        EXPECT_EQ(answerTo(requestFor("sid=1&pass=guess" + std::to_string(i))), unauthorized);
    }
    // answerTo would step straight through the delay, so this attempt gets its own socket pair and
    // can be looked at while it waits.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    // The peer end must not block either, because the read during the wait is expected to find
    // nothing and return -1.
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    {
        protocol_admincgi admin(pair[0], "client.example", "192.0.2.50", 50000,
                                requestFor("sid=1&pass=adminpass"));
        // Stepping again before the time is up must neither send the answer nor lengthen the wait.
        for (int step = 0; step < 3; ++step) {
            runnable::timeSliceResult const waiting = admin.timeSlice();
            EXPECT_FALSE(waiting.done);
            EXPECT_EQ(waiting.timeout.tv_sec, 1) << "one failure at the threshold: a second";
            // With both sets empty the object waits for time alone, so activity on the socket does
            // not wake it early.
            EXPECT_TRUE(waiting.readSet.empty() && waiting.writeSet.empty());
        }
        char byte = 0;
        EXPECT_EQ(read(pair[1], &byte, 1), -1) << "nothing is answered while it waits";
        // Exactly the announced second passes, so the attempt must go through at the end of the
        // delay and not some time after it.
        clock.advance(1);
        bool done = false;
        for (int step = 0; step < 1000 && !done; ++step) {
            done = admin.timeSlice().done;
        }
        EXPECT_TRUE(done);
    }
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = read(pair[1], buffer, sizeof(buffer))) > 0;) {
        received.append(buffer, static_cast<size_t>(n));
    }
    close(pair[1]);
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received.substr(0, 80);
    // The failures are logged as one summary line when the guard is flushed, not one line each,
    // hence the count of 1 below.
    processAdminLoginGuard().flush(clock.time() + 1);
    log.stop();
    EXPECT_EQ(log.count('W', "[ADMIN] 10 failed admin logins from 192.0.2.50"), 1u);
    // The success forgot the failures.
    EXPECT_EQ(processAdminLoginGuard().admit("192.0.2.50", clock.time()).delaySeconds, 0);
}

// A command that a browser asks for must show that the server's own page made it (the page's
// token, a same-origin Referer or Origin, Sec-Fetch-Site same-origin or none): a page of another
// site can make a browser navigate anywhere, credentials and all, and over plain HTTP such a
// navigation carries none of them. Scripts and encoders are no browsers.
TEST_F(adminRequest, aBrowsersCommandNeedsTheTokenOrASameOriginSignal) {
    // The time is 1728000600, in day 20000. Taking off 86400 seconds lands in day 19999, so the
    // two tokens for stream 1 belong to neighbouring days whenever the test runs.
    kxtest::fakeClock clock(20000 * 86400 + 600); // ten minutes into a day
    std::string const token = str(adminPageToken::forStream(1, clock.time()));
    // The token of the day before is still accepted, so a page opened shortly before midnight
    // keeps working after it.
    std::string const yesterdays = str(adminPageToken::forStream(1, clock.time() - 86400));
    std::string const otherStreams = str(adminPageToken::forStream(2, clock.time()));
    std::string const browser = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120";
    using headers_t = std::vector<std::pair<std::string, std::string>>;
    // Either of these two header sets marks a request as coming from a browser. The user agent
    // alone does not, as the row "Mozilla alone" shows.
    headers_t const navigation = {{"user-agent", browser}, {"upgrade-insecure-requests", "1"}};
    headers_t const htmlAsked = {{"user-agent", browser}, {"accept", "text/html,*/*"}};
    // Takes the headers by value, so each row extends its own copy and the shared navigation set
    // stays as it is.
    auto with = [](headers_t h, std::string const& name, std::string const& value) {
        h.push_back({name, value});
        return h;
    };
    // One signal is enough to let a browser's command through, but a Referer of another site
    // outweighs even a valid token. The token is bound to its stream: the one for stream 2 does
    // not open a command on stream 1.
    struct {
        char const* name;
        std::string query;
        headers_t headers;
        bool refused;
    } const rows[] = {
        {"curl", "sid=1&mode=resetxml", {{"user-agent", "curl/8.0"}, {"accept", "*/*"}}, false},
        {"no user agent", "sid=1&mode=resetxml", {}, false},
        {"a navigation", "sid=1&mode=resetxml", navigation, true},
        {"a page asking for html", "sid=1&mode=resetxml", htmlAsked, true},
        {"Mozilla alone", "sid=1&mode=resetxml", {{"user-agent", browser}}, false},
        {"the token", "sid=1&mode=resetxml&tk=" + token, navigation, false},
        {"yesterday's token", "sid=1&mode=resetxml&tk=" + yesterdays, navigation, false},
        {"another stream's token", "sid=1&mode=resetxml&tk=" + otherStreams, navigation, true},
        {"a wrong token", "sid=1&mode=resetxml&tk=" + std::string(32, '0'), navigation, true},
        {"own Referer", "sid=1&mode=resetxml",
         with(navigation, "referer", "http://radio.example:8000/admin.cgi?sid=1"), false},
        {"own Origin", "sid=1&mode=resetxml",
         with(navigation, "origin", "http://radio.example:8000"), false},
        {"Sec-Fetch-Site same-origin", "sid=1&mode=resetxml",
         with(navigation, "sec-fetch-site", "same-origin"), false},
        {"typed by the user", "sid=1&mode=resetxml", with(navigation, "sec-fetch-site", "none"),
         false},
        {"another site's Referer with the token", "sid=1&mode=resetxml&tk=" + token,
         with(navigation, "referer", "http://evil.example/"), true},
        {"a page that changes nothing", "sid=1&mode=viewban", navigation, false},
        {"a title update from a browser", "sid=1&mode=updinfo&song=x", navigation, true},
        {"a title update with the token", "sid=1&mode=updinfo&song=x&tk=" + token, navigation,
         false},
    };
    std::string const forbidden = builtinAnswers::forbiddenAnswer;
    for (auto const& row : rows) {
        // Every row logs in with the right password, so a refusal comes from the origin check and
        // not from the login.
        HTTPRequestInfo request = requestFor(row.query, basic("admin:adminpass"));
        // The Referer and Origin rows name this same host and port, which is what makes them
        // same-origin.
        request.headers["host"] = "radio.example:8000";
        for (auto const& header : row.headers) {
            request.headers[header.first] = header.second;
        }
        // Compares with the one forbidden answer only. A row marked false may get a redirect, a
        // page or nothing at all.
        EXPECT_EQ(answerTo(request) == forbidden, row.refused) << row.name;
    }
}

// The pages of an authenticated administrator carry the token in their commands' links and
// forms, and only there.
TEST_F(adminRequest, ownPagesSignTheirCommands) {
    kxtest::fakeClock clock(20000 * 86400 + 600);
    std::string const tk = "&tk=" + str(adminPageToken::forStream(1, clock.time()));
    // The viewban page needs an entry in the ban list, or it would have no unban link to sign.
    banList::add("10.0.0.5", 255, "", 0);
    std::string const page = answerTo(requestFor("sid=1&mode=viewban", basic("admin:adminpass")));
    EXPECT_TRUE(contains(page, "mode=unbandst&bandst=10.0.0.5&banmsk=255&sid=1" + tk + "\""));
    // The form carries the bare token in a hidden field; substr(4) cuts "&tk=" off the link form.
    EXPECT_TRUE(contains(page, "<form method=\"url\" action=\"/admin.cgi\"><input type=\"hidden\" "
                               "name=\"tk\" value=\"" +
                                   tk.substr(4) + "\">"));
    EXPECT_TRUE(contains(page, "href=\"admin.cgi?sid=1&mode=viewrip\"")) << "a view link stays";
    size_t const bodyAt = page.find("\r\n\r\n") + 4;
    // The token makes each signed link and form longer, so a length taken before signing would be
    // too small and the client would cut the page short.
    EXPECT_TRUE(contains(page, "Content-Length: " + std::to_string(page.size() - bodyAt) + "\r\n"))
        << "the length follows the signed body";
    // The ban list outlives the test, so the entry has to be removed by hand.
    banList::resetForTesting();
    EXPECT_FALSE(contains(answerTo(requestFor("sid=1&mode=viewban")), "tk=")) << "the 401";
}

TEST_F(adminRequest, withoutAnyAdminPasswordTheSourcePasswordOpensEverything) {
    // The option and the table are changed together. The new table has only the server-wide entry,
    // so the administrator entries of streams 2 and 3 are gone as well.
    globalConfig.setOption("adminpassword", "");
    {
        stackLock hold(authHashTablesLock);
        adminPasswordAuthHashes = {{0, adminCredential("")}};
    }
    // The table test above expects this same request to be refused; only the missing administrator
    // password turns the source password into the key to the pages.
    EXPECT_TRUE(contains(answerTo(requestFor("sid=0&pass=srcpass")),
                         "Larkspan Vantor Administrator Summary"));
    EXPECT_TRUE(
        contains(answerTo(requestFor("sid=1&pass=srcpass")), "Larkspan Listeners and Status"));
    // An administrator password that is not set must not match an empty one sent by the client.
    EXPECT_EQ(answerTo(requestFor("sid=0", basic("admin:"))), unauthorized);
}

// Each row is logged in, so the differences come from mode and sid alone. A negative sid goes to
// the index page, while one that is not a number counts as 0.
TEST_F(adminRequest, modesAndSidsReachTheirAnswers) {
    std::string const invalid =
        "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n<html><head><title>Larkspan "
        "Server</title></head><body><h3>Invalid resource</h3>\n</body></html>";
    // The stored form is used because it opens stream 2 as well, which refuses the plain
    // server-wide password.
    std::string const pass = "&pass=" + str(adminCredential("adminpass"));
    struct row_t {
        std::string query;
        std::string expected; // exact answer, or a text of it after "~"
    };
    // Kick, ban and rip by destination without a usable target, like an unknown mode, fall back to
    // the stream page, recognised by its viewban link. A banip with ip4 missing or empty is an
    // invalid resource, and modes that need a stream redirect to the index page for sid 0 or
    // below.
    row_t const rows[] = {
        {"sid=-1", redirectTo("/index.html")},
        {"sid=abc", "~Larkspan Vantor Administrator Summary"},
        {"sid=3&mode=kickdst", "~admin.cgi?sid=3&mode=viewban"},
        {"sid=3&mode=bandst&bandst=", "~admin.cgi?sid=3&mode=viewban"},
        {"sid=3&mode=ripdst", "~admin.cgi?sid=3&mode=viewban"},
        {"sid=3&mode=nonsense", "~admin.cgi?sid=3&mode=viewban"},
        {"sid=0&mode=banip&ip1=1&ip2=2&ip3=3&banmsk=255", invalid},
        {"sid=2&mode=banip&ip1=1&ip2=2&ip3=3&ip4=&banmsk=255", invalid},
        {"sid=0&mode=banip&ip1=1&ip2=2&ip3=3&ip4=4&banmsk=255", redirectTo("/index.html")},
        {"sid=2&mode=unbandst&bandst=1.2.3.4", invalid},
        {"sid=2&mode=ripip&ip1=1", invalid},
        {"sid=2&mode=unripdst", invalid},
        {"sid=0&mode=viewxml", redirectTo("/index.html")},
        {"sid=0&mode=kicksrc", redirectTo("/index.html")},
        {"sid=-4&mode=viewlog", redirectTo("/index.html")},
        {"sid=0&mode=resetxml", redirectTo("/index.html")},
    };
    for (auto const& row : rows) {
        std::string const answer = answerTo(requestFor(row.query + pass));
        // rfind with position 0 can match only at the start, so this tests for the "~" prefix,
        // which is then cut off before the search.
        if (row.expected.rfind("~", 0) == 0) {
            EXPECT_TRUE(contains(answer, row.expected.substr(1))) << row.query;
        } else {
            EXPECT_EQ(answer, row.expected) << row.query;
        }
    }
}

TEST_F(adminRequest, resetxmlResetsThePeakAndReturnsToTheStreamPage) {
    // The statistics only need distinct client objects, so an empty type derived from
    // clientProtocol is enough.
    struct testListener : clientProtocol {};
    testListener a;
    testListener b;
    ASSERT_TRUE(stats::addClient(2, &a, "192.0.2.1", 1, "ua", false));
    ASSERT_TRUE(stats::addClient(2, &b, "192.0.2.2", 2, "ua", false));
    // Two listeners bring the peak to 2 and one then leaves. The reset must bring the peak down to
    // the one still connected, not to 0.
    stats::removeClient(2, &b);
    EXPECT_EQ(answerTo(requestFor("sid=2&mode=resetxml&pass=s2admin")),
              redirectTo("/admin.cgi?sid=2"));
    uint32_t listeners, average, longs, news, peak, unique, connections;
    stats::getStats(2, listeners, average, longs, news, peak, unique, connections, false);
    EXPECT_EQ(peak, 1u);
    EXPECT_EQ(connections, 1u);
    // The listener lives on this function's stack, so it is taken out of the statistics before its
    // address goes stale.
    stats::removeClient(2, &a);
}

TEST_F(adminRequest, titleUpdateSetsTheTitleAndAnswersNothing) {
    kxtest::logCapture log;
    streamData* s = addStream(4, {});
    globalConfig.native_assign_stream_password(4, "s4src");
    globalConfig.native_assign_stream_adminPassword(4, "s4admin");
    // The source password is enough for a title update. The blank goes in as it stands, because
    // requestFor does no URL decoding.
    EXPECT_EQ(answerTo(requestFor("sid=4&mode=updinfo&song=A B&pass=s4src")), "");
    EXPECT_TRUE(log.waitForLine('I', "[ADMINCGI] Title update [A B]"));
    bool connected = false;
    bool listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(4, connected, listed, info);
    // This has to stop the test, since front() on an empty history is undefined.
    ASSERT_FALSE(info.songHistory.empty());
    EXPECT_EQ(str(info.songHistory.front().title), "A B");
    // The title must also reach the metadata that goes with the current ring buffer position, not
    // just the song history.
    EXPECT_EQ(str(s->getKx1Metadata(s->getKx1RingBuffer().pos).metadata), "StreamTitle='A B';");

    // A missing song parameter is taken as an empty title and not as an error.
    EXPECT_EQ(answerTo(requestFor("sid=4&mode=updinfo&pass=s4src")), "");
    EXPECT_TRUE(log.waitForLine('I', "[ADMINCGI] Title update []"));
    // The line break is logged as '?', so a title cannot start a log line of its own. Stream 5
    // does not exist, and even then the sender gets no answer.
    EXPECT_EQ(answerTo(requestFor("sid=5&mode=updinfo&song=x\nforged&pass=srcpass")), "");
    EXPECT_TRUE(log.waitForLine('I', "[ADMINCGI] Title update [x?forged]"));
    EXPECT_TRUE(log.waitForLine('E', "[ADMINCGI] title rejected. Stream does not exist"));
    // Looks through the whole captured log, since the password was part of the query and must not
    // be written out with it.
    for (auto const& line : log.lines()) {
        EXPECT_FALSE(contains(line.text, "s4src")) << line.text;
    }
}

// An encoder built on libshout takes a title update without an answer for a failure and retries
// it through listener probes; it is told the outcome, other peers still get nothing.
TEST_F(adminRequest, aLibshoutEncoderIsToldWhetherItsTitleWasTaken) {
    // Only stream 4 is added, so the row for stream 5 shows the failure that is reported to the
    // encoder as 404.
    addStream(4, {});
    globalConfig.native_assign_stream_password(4, "s4src");
    struct row_t {
        char const* query;
        char const* userAgent;
        std::string answer;
    } const rows[] = {
        {"sid=4&mode=updinfo&song=Taken&pass=s4src", "libshout/2.4.6 (Mozilla compatible)",
         "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n"},
        {"sid=4&mode=updinfo&song=Taken&pass=s4src", "GStreamer 1.22.0 (Mozilla compatible)",
         "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n"},
        {"sid=5&mode=updinfo&song=Nowhere&pass=srcpass", "libshout/2.4.6 (Mozilla compatible)",
         "HTTP/1.1 404 Not Found\r\n\r\n"},
        {"sid=4&mode=updinfo&song=Silent&pass=s4src", "curl/7.88.1", ""},
        {"sid=4&mode=updinfo&song=Silent&pass=s4src", "", ""},
    };
    for (row_t const& row : rows) {
        HTTPRequestInfo request = requestFor(row.query);
        // An empty user agent in the table means that the header is not sent at all.
        if (*row.userAgent != '\0') {
            request.headers["user-agent"] = row.userAgent;
        }
        EXPECT_EQ(answerTo(request), row.answer) << row.query << " from " << row.userAgent;
    }
    // The outcome is told only after a successful login; a bad password still ends in the 401,
    // whatever the user agent.
    HTTPRequestInfo wrongPassword = requestFor("sid=4&mode=updinfo&song=x&pass=bad");
    wrongPassword.headers["user-agent"] = "libshout/2.4.6 (Mozilla compatible)";
    EXPECT_TRUE(contains(answerTo(wrongPassword), "HTTP/1.0 401 Unauthorized\r\n"))
        << "a wrong password is refused as before";
}
