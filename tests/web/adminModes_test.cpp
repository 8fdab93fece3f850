// The administration commands of the log view, the XML statistics, the reload, the lists and
// the kicks, driven through protocol_admincgi over a socket pair on one thread: what the
// browser receives, and who may see the log and the stream authhashes.
#include "web/protocol_admincgi.h"

#include "foundation/base64.h"
#include "foundation/stringUtil.h"
#include "service/lists/banList.h"
#include "service/lists/ripList.h"
#include "support/logCapture.h"
#include "support/tempFolder.h"
#include "web/adminLogView.h"
#include "webTestHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

using webtest::contains;
using webtest::str;

namespace {

// The user name is fixed, so the tests choose who is asking by the password alone.
std::string basic(std::string const& password) {
    return "Basic " + base64::encode<std::string>("admin:" + password);
}

// Builds the request in its parsed form, so the tests begin at the administration object and no
// HTTP text is read. The query is taken by value, which leaves the caller's own map free for the
// next request.
HTTPRequestInfo requestFor(HTTPRequestInfo::fieldMap_t query, std::string const& password) {
    HTTPRequestInfo request;
    request.method = "GET";
    request.path = "/admin.cgi";
    request.queryParams = std::move(query);
    request.headers["authorization"] = basic(password);
    return request;
}

// One administration object on a socket pair, stepped by hand.
class adminConnection {
public:
    explicit adminConnection(HTTPRequestInfo const& request) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            ADD_FAILURE() << "socketpair";
            return;
        }
        // Both ends must not block, because one thread plays both sides: a write to a full socket
        // or a read from an empty one would wait for a peer that cannot run.
        fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
        admin = std::make_unique<protocol_admincgi>(pair[0], "client.example", "192.0.2.50", 50000,
                                                    request);
    }
    // The object is destroyed while its peer is still open. Only the test's end is closed here;
    // the other was handed to the object when it was made.
    ~adminConnection() {
        admin.reset();
        close(pair[1]);
    }

    // Steps until the object is done or waits without anything to send; collects the bytes.
    runnable::timeSliceResult run() {
        runnable::timeSliceResult r;
        // The bound turns an object that asks to run for ever into a failed test instead of a
        // hanging one.
        for (int step = 0; step < 100000; ++step) {
            r = admin->timeSlice();
            // Emptying the socket after each slice makes room for the next write. Without it a
            // long answer would fill the buffer and the object would go on waiting to write.
            drain();
            // An object that waits to write is simply stepped again, since there is room now. With
            // no write set and no wish to run again it waits for time to pass, as the tailing log
            // view does, and the caller gets control back.
            if (r.done || (r.writeSet.empty() && !r.runAgain)) {
                return r;
            }
        }
        ADD_FAILURE() << "the object never settled";
        return r;
    }

    void drain() {
        char buffer[65536];
        for (;;) {
            ssize_t const n = read(pair[1], buffer, sizeof(buffer));
            // Zero means the object's side is closed, a negative result that nothing is there yet
            // or that the read failed; each ends the collecting for this step.
            if (n <= 0) {
                return;
            }
            received.append(buffer, static_cast<size_t>(n));
        }
    }

    // Grows over all calls of run, so after a second run it still begins with what the first one
    // received.
    std::string received;

private:
    int pair[2] = {-1, -1};
    std::unique_ptr<protocol_admincgi> admin;
};

std::string answerTo(HTTPRequestInfo const& request) {
    adminConnection connection(request);
    runnable::timeSliceResult const r = connection.run();
    // For requests that come to an end; a view that stays open fails here. The check is not a
    // fatal one because those can only be used in functions that return nothing.
    EXPECT_TRUE(r.done);
    return connection.received;
}

class adminModesTest : public webtest::webFixture {
protected:
    void SetUp() override {
        webFixture::SetUp();
        banList::resetForTesting();
        // Four passwords tell the roles apart: source and administrator for the whole server, and
        // the same two for stream 2. No other stream is configured, so requests for streams 1 and
        // 3 meet only the server-wide ones.
        globalConfig.setOption("password", "srcpass");
        globalConfig.setOption("adminpassword", "adminpass");
        globalConfig.assign_logFile(0, logPath);
        globalConfig.addStreamConfig(
            config::streamConfig(2, "secrethash", "/two", "", 0, "", "", "", true, true));
        globalConfig.native_assign_stream_password(2, "s2src");
        globalConfig.native_assign_stream_adminPassword(2, "s2admin");
        // Comes after the passwords and the stream are set, so that the check sees the
        // configuration the requests will meet.
        globalConfig.checkPasswords(globalConfig.getStreamConfigs());
    }
    void TearDown() override {
        banList::resetForTesting();
        webFixture::TearDown();
        globalConfig.checkPasswords(globalConfig.getStreamConfigs());
    }

    tempFolder folder;
    // Built from folder, which must stay declared above it: members are initialised in the order
    // of their declaration.
    std::string const logPath = folder / "kx_serv.log";
};

} // namespace

TEST_F(adminModesTest, logViewSendsHeadEscapedFileAndFootThenCloses) {
    std::string const planted = "2024-01-01 00:00:00\tI\tmsg:[DST 1.2.3.4:5] <script>x</script>\n";
    // Longer than the 16384 bytes of one chunk, so the file needs two reads and the planted line
    // lies wholly in the second.
    std::string const filler(20000, 'a');
    tempFolder::write(logPath, filler + planted);
    std::string const answer =
        answerTo(requestFor({{"mode", "viewlog"}, {"sid", "1"}}, "adminpass"));
    std::string const head = str(adminLogView::head(1, false));
    // A wrong head stops the test here, before the comparison of more than 20000 characters.
    ASSERT_EQ(0u, answer.find(head));
    EXPECT_EQ(head + filler +
                  "2024-01-01 00:00:00\tI\tmsg:[DST 1.2.3.4:5] &lt;script&gt;x&lt;/"
                  "script&gt;\n</pre></font></body></html>",
              answer);
}

TEST_F(adminModesTest, tailingLogViewWaitsAtTheEndAndSendsWhatIsAppended) {
    tempFolder::write(logPath, "first\n");
    adminConnection connection(
        requestFor({{"mode", "viewlog"}, {"sid", "1"}, {"viewlog", "tail"}}, "adminpass"));
    runnable::timeSliceResult r = connection.run();
    EXPECT_FALSE(r.done);
    // With nothing to read or write, the timeout of 10 seconds is what brings the view back to
    // look at the file again.
    EXPECT_TRUE(r.readSet.empty());
    EXPECT_EQ(10, r.timeout.tv_sec);
    std::string const head = str(adminLogView::head(1, true));
    EXPECT_EQ(head + "first\n", connection.received);
    EXPECT_TRUE(contains(head, "Larkspan Log (Tailing)</font>"));
    EXPECT_TRUE(contains(head, "<b>Larkspan Log (Tailing)</b><pre>"));

    std::FILE* writer = std::fopen(logPath.c_str(), "a");
    ASSERT_NE(nullptr, writer);
    std::fputs("second <b>\n", writer);
    std::fclose(writer);
    // Steps the object at once instead of waiting out its timeout. The text expected below holds
    // the head and the first line once, so neither was sent again.
    r = connection.run();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(head + "first\nsecond &lt;b&gt;\n", connection.received);
}

TEST_F(adminModesTest, logViewNeedsTheServerWideAdministrator) {
    tempFolder::write(logPath, "secret line\n");
    // A refusal keeps the page's head and foot and puts the message where the file would be.
    // Comparing the whole answer also rules out that part of the log comes along.
    std::string const refused = str(adminLogView::head(2, false)) +
                                "Viewing Not Allowed With Current Permissions" +
                                str(adminLogView::foot());
    // Stream 2's own administrator, and stream 2's source password on stream 1.
    EXPECT_EQ(refused, answerTo(requestFor({{"mode", "viewlog"}, {"sid", "2"}}, "s2admin")));
    HTTPRequestInfo bySourcePassword = requestFor({{"mode", "viewlog"}, {"sid", "2"}}, "x");
    // Leaves the request with no authorization header, only the server-wide source password in the
    // query. Though it is valid for the whole server, it is no administrator's password and must
    // not open the log.
    bySourcePassword.headers.clear();
    bySourcePassword.queryParams["pass"] = "srcpass";
    std::string const answer = answerTo(bySourcePassword);
    // Only the absence of the log text is required here; which page this request gets is left
    // open.
    EXPECT_FALSE(contains(answer, "secret line"));
    // The server-wide administrator sees it, also from a stream without an admin password of
    // its own.
    EXPECT_TRUE(contains(answerTo(requestFor({{"mode", "viewlog"}, {"sid", "3"}}, "adminpass")),
                         "secret line"));
}

// The page says where the server looked for the log and why it could not open it.
TEST_F(adminModesTest, missingLogFileIsSaidInThePage) {
    // The folder does not exist, so opening the file must fail, and the & in the name shows that
    // the path is escaped before it goes into the page.
    globalConfig.assign_logFile(0, "/nonexistent-kx-folder/a&b.log");
    EXPECT_EQ(str(adminLogView::head(1, false)) +
                  "Log File Not Found: /nonexistent-kx-folder/a&amp;b.log (No such file or "
                  "directory)" +
                  str(adminLogView::foot()),
              answerTo(requestFor({{"mode", "viewlog"}, {"sid", "1"}}, "adminpass")));
}

TEST_F(adminModesTest, streamAuthhashesAreShownOnlyToTheServerWideAdministrator) {
    HTTPRequestInfo::fieldMap_t query = {{"mode", "viewxml"}, {"sid", "1"}, {"page", "6"}};
    std::string const server = answerTo(requestFor(query, "adminpass"));
    EXPECT_TRUE(contains(server, "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length: "));
    EXPECT_TRUE(contains(server, "<STREAMAUTHHASH>secrethash</STREAMAUTHHASH>"));
    query["sid"] = "2";
    std::string const stream = answerTo(requestFor(query, "s2admin"));
    // The element stays in the answer but is empty, and the check after it makes sure that the
    // hash does not appear elsewhere in the text either.
    EXPECT_TRUE(contains(stream, "<STREAMCONFIG id=\"2\"><STREAMAUTHHASH></STREAMAUTHHASH>"));
    EXPECT_FALSE(contains(stream, "secrethash"));
}

TEST_F(adminModesTest, metadataPageLeavesTheStreamReferenceCountAsItWas) {
    streamData* stream = addStream(2, {});
    ASSERT_NE(nullptr, stream);
    std::string const xml = "<?xml version=\"1.0\" ?><metadata><TIT2>A &amp; B</TIT2></metadata>";
    stream->addQuilMetadataAtCurrentPosition(0x3902,
                                             std::vector<unsigned char>(xml.begin(), xml.end()));
    HTTPRequestInfo::fieldMap_t const query = {{"mode", "viewxml"}, {"sid", "2"}, {"page", "5"}};
    // Several requests in a row, because a reference taken and not given back would add up with
    // each of them.
    for (int i = 0; i < 3; ++i) {
        std::string const answer = answerTo(requestFor(query, "s2admin"));
        // The contents of the metadata element are placed inside SONGMETADATA without the XML
        // declaration, and &amp; is passed on as it is, not escaped a second time.
        EXPECT_TRUE(contains(answer, "<SONGMETADATA><TIT2>A &amp; B</TIT2></SONGMETADATA>"));
    }
    // With the source's reference the only one left, giving it back deletes the dead stream.
    streamData::killStreamByID(2);
    // Had one of the requests kept a reference, the stream would outlive this call and the total
    // would be 1.
    dropSource(stream);
    EXPECT_EQ(0u, streamData::totalStreams());
}

TEST_F(adminModesTest, banFormAndUnbanLinkEditTheListAndRedirect) {
    std::string const redirectToList =
        "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection: close\r\nLocation: "
        "/admin.cgi?mode=viewban&sid=2\r\n";
    std::string const added = answerTo(requestFor({{"mode", "banip"},
                                                   {"sid", "2"},
                                                   {"ip1", "10"},
                                                   {"ip2", "0"},
                                                   {"ip3", "0"},
                                                   {"ip4", "5"},
                                                   {"banmsk", "255"}},
                                                  "s2admin"));
    // Position 0 fixes the status line and the order of the headers, not just the presence of the
    // Location line.
    EXPECT_EQ(0u, added.find(redirectToList));
    EXPECT_TRUE(banList::find("10.0.0.5", 0));
    EXPECT_TRUE(contains(answerTo(requestFor({{"mode", "viewban"}, {"sid", "2"}}, "s2admin")),
                         "<li><b>10.0.0.5</b>"));
    std::string const removed = answerTo(
        requestFor({{"mode", "unbandst"}, {"sid", "2"}, {"bandst", "10.0.0.5"}, {"banmsk", "255"}},
                   "s2admin"));
    EXPECT_EQ(0u, removed.find(redirectToList));
    EXPECT_FALSE(banList::find("10.0.0.5", 0));
    std::string const refused =
        answerTo(requestFor({{"mode", "bandst"}, {"sid", "2"}, {"bandst", "abc"}}, "s2admin"));
    EXPECT_TRUE(contains(refused, "Location: /admin.cgi?sid=2\r\n"));
}

// "abc" must not read as mask 0 and ban a whole network, nor a number beyond int wrap into
// 255: a mask that is no number 0 to 255 is refused as the list refuses a mask, and nothing
// is added or removed.
TEST_F(adminModesTest, masksThatAreNoNumberFrom0To255AreRefused) {
    // An entry with mask 0 for the unban row to hit: if "abc" were read as 0, that row would
    // remove it.
    banList::add("10.0.0.0", 0, "", 0);
    struct row_t {
        HTTPRequestInfo::fieldMap_t query;
    };
    // 4294967551 is 2^32 + 255 and would become 255 when cut to 32 bits, while "25x" would pass as
    // 25 if the rest after the digits were ignored. The form, the ban link and the unban link are
    // all covered, as each brings its own mask.
    row_t const rows[] = {
        {{{"mode", "bandst"}, {"bandst", "10.1.1.1"}, {"banmsk", "abc"}}},
        {{{"mode", "bandst"}, {"bandst", "10.1.1.1"}, {"banmsk", "4294967551"}}},
        {{{"mode", "bandst"}, {"bandst", "10.1.1.1"}, {"banmsk", "256"}}},
        {{{"mode", "bandst"}, {"bandst", "10.1.1.1"}, {"banmsk", "-1"}}},
        {{{"mode", "bandst"}, {"bandst", "10.1.1.1"}, {"banmsk", "25x"}}},
        {{{"mode", "banip"},
          {"ip1", "10"},
          {"ip2", "1"},
          {"ip3", "1"},
          {"ip4", "1"},
          {"banmsk", "abc"}}},
        {{{"mode", "unbandst"}, {"bandst", "10.0.0.0"}, {"banmsk", "abc"}}},
    };
    for (row_t const& row : rows) {
        kxtest::logCapture log;
        HTTPRequestInfo::fieldMap_t query = row.query;
        query["sid"] = "2";
        std::string const answer = answerTo(requestFor(query, "s2admin"));
        EXPECT_TRUE(contains(answer, "Location: /admin.cgi?sid=2\r\n")) << answer;
        EXPECT_TRUE(log.waitForLine('E', "Invalid mask")) << query["banmsk"].hideAsString();
    }
    std::vector<banList::ban_t> entries;
    banList::get(entries, 0);
    // Exactly the entry made before the loop is left, so no row added a ban and the unban row
    // removed nothing.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mask, 0u);
}

// A sid beyond int is refused, not wrapped into stream 2 (4294967298 = 2^32 + 2).
TEST_F(adminModesTest, aSidBeyondIntIsRefused) {
    // The password is that of stream 2's administrator, so a wrapped number would be accepted and
    // would kick that stream's source.
    std::string const answer =
        answerTo(requestFor({{"mode", "kicksrc"}, {"sid", "4294967298"}}, "s2admin"));
    EXPECT_EQ(answer, str(protocol_admincgi::invalidResource()));
}

// The ban link of a listener carries no mask and bans its one address; the subnet form posts
// mask 0 and its fourth octet fixed at 0; the reserve form and link give the address as typed.
TEST_F(adminModesTest, listEditsTakeTheirAddressAndMaskFromTheirOwnParameters) {
    // The fixture empties only the ban list, so this test clears the reserved addresses itself,
    // here and at its end.
    ripList::resetForTesting();
    answerTo(requestFor({{"mode", "bandst"}, {"sid", "2"}, {"bandst", "192.0.2.1"}}, "s2admin"));
    EXPECT_TRUE(banList::find("192.0.2.1", 255u, 0));
    answerTo(requestFor({{"mode", "banip"},
                         {"sid", "2"},
                         {"ip1", "198"},
                         {"ip2", "51"},
                         {"ip3", "100"},
                         {"ip4", "0"},
                         {"banmsk", "0"}},
                        "s2admin"));
    EXPECT_TRUE(banList::find("198.51.100.0", 0u, 0));
    // Looking for the other mask as well shows that the match above was not made by the address
    // alone.
    EXPECT_FALSE(banList::find("198.51.100.0", 255u, 0));
    answerTo(requestFor({{"mode", "ripip"},
                         {"sid", "2"},
                         {"ip1", "203"},
                         {"ip2", "0"},
                         {"ip3", "113"},
                         {"ip4", "9"}},
                        "s2admin"));
    EXPECT_TRUE(ripList::find("203.0.113.9", 0));
    answerTo(requestFor({{"mode", "ripdst"}, {"sid", "2"}, {"ripdst", "203.0.113.10"}}, "s2admin"));
    EXPECT_TRUE(ripList::find("203.0.113.10", 0));
    answerTo(
        requestFor({{"mode", "unripdst"}, {"sid", "2"}, {"ripdst", "203.0.113.9"}}, "s2admin"));
    EXPECT_FALSE(ripList::find("203.0.113.9", 0));
    ripList::resetForTesting();
}

TEST_F(adminModesTest, kickOfAListenerKeyRedirectsToTheStreamPage) {
    // Derives from clientProtocol only to make the kick flag readable, so the effect can be seen
    // without a connected listener.
    struct fake : clientProtocol {
        bool kicked() const { return kickFlag; }
    } listener;
    ASSERT_TRUE(stats::addClient(2, &listener, "192.0.2.1", 1000, "ua", false));
    // The key is the text of the listener's address as a clientProtocol pointer, hence the cast to
    // the base type. The request carries it without its first two characters.
    std::string const key = stringUtil::tos(static_cast<clientProtocol*>(&listener));
    std::string const answer = answerTo(
        requestFor({{"mode", "kickdst"}, {"sid", "2"}, {"kickdst", key.substr(2)}}, "s2admin"));
    EXPECT_TRUE(contains(answer, "Location: /admin.cgi?sid=2\r\n"));
    EXPECT_TRUE(listener.kicked());
    // The listener lives on this test's stack and the kick only sets its flag, so it has to be
    // taken out of the statistics before the function returns; they would otherwise keep a pointer
    // to a dead object.
    stats::removeClient(2, &listener);
}

TEST_F(adminModesTest, reloadRedirectsToTheSummaryOrSaysTheFileCannotBeRead) {
    std::string const confPath = folder / "kx_rado2.conf";
    // Holds the same passwords as the fixture, so the administrator's password stays valid after
    // the file is loaded.
    tempFolder::write(confPath, "password=srcpass\nadminpassword=adminpass\n");
    ASSERT_TRUE(globalConfig.load(confPath));
    globalConfig.checkPasswords(globalConfig.getStreamConfigs());
    std::string const answer = answerTo(requestFor({{"mode", "reload"}}, "adminpass"));
    EXPECT_EQ(0u, answer.find("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection: "
                              "close\r\nLocation: /admin.cgi?sid=0\r\n"));

    // The same request is sent again with the file gone, so the missing file alone accounts for
    // the different answer.
    std::remove(confPath.c_str());
    std::string const failed = answerTo(requestFor({{"mode", "reload"}}, "adminpass"));
    EXPECT_EQ(0u, failed.find("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_TRUE(contains(failed, "cannot be read. Nothing was changed."));
    // The password loaded earlier is still in force, so the failed reload did not leave an emptied
    // configuration behind.
    EXPECT_EQ("srcpass", str(globalConfig.password()));
}
