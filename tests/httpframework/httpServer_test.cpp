// The framework's server on 127.0.0.1 driven by raw sockets: answers byte for byte by action,
// keep-alive and pipelining, bodies, malformed and hostile requests, time limits, address lists
// and the runner's listener management.
#include "httpframework/httpServer_Runner.h"

#include "frameworkTestKit.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using frameworkTest::closedWithin;
using frameworkTest::serverUnderTest;

using frameworkTest::helloAnswer;

// Runs a real server on loopback and compares what a raw socket receives with the exact bytes
// expected. The small handlers are registered by the server fixture next to a fixed text answer,
// and tests add queue or file actions where they need them. A test either keeps its own
// descriptor, to see whether the connection survives an answer, or uses exchange for a single
// round trip. Limits are set before the peers connect that are to meet them. Several tests finish
// with a plain request, which shows that the server still works after what was done to it.
bool echoBody(refPtr<httpServer_RequestEntry> entry) {
    entry->respond(reinterpret_cast<unsigned char const*>(entry->body.data()), entry->body.size(),
                   "text/plain");
    return true;
}

// The callback owns the socket it is given: it writes without any HTTP head and must close the
// descriptor itself, which is also how the peer learns that the answer is over. MSG_NOSIGNAL turns
// a send to a vanished peer into an error instead of a SIGPIPE that would end the test process.
void sendRawAndClose(refPtr<httpServer_RequestEntry>, int socket) {
    std::string const raw = "raw bytes";
    ::send(socket, raw.data(), raw.size(), MSG_NOSIGNAL);
    ::close(socket);
}

// The base is constructed first, so the listener exists when the actions are added. Tests that
// need a listener without these actions, or with address lists, use serverUnderTest directly.
struct server : serverUnderTest {
    server() {
        listener->actions.addTextAction("/t", "text/plain", "hello");
        listener->actions.addPredicateAction("/echo", &echoBody, nullptr);
        listener->actions.addCallbackAction("/raw", &sendRawAndClose, nullptr);
    }
};

TEST(httpServer, answersTextByteForByteAndKeepsTheConnection) {
    server s;
    int fd = kxtest::connectFrom("127.0.0.1", s.port);
    ASSERT_GE(fd, 0);
    kxtest::sendAll(fd, "GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(kxtest::readBytes(fd, helloAnswer.size(), 5000ms), helloAnswer);
    // The second request uses the same descriptor, so its answer proves that the connection was
    // kept. The query takes no part in finding the action: "/t?x=1" still reaches "/t".
    kxtest::sendAll(fd, "GET /t?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(kxtest::readBytes(fd, helloAnswer.size(), 5000ms), helloAnswer);
    close(fd);
}

TEST(httpServer, unknownPathsGetA404AndHeadGetsTheHeadAlone) {
    server s;
    // The length is computed from the page itself, so a changed page text needs no change here.
    std::string const notFoundRest =
        "Content-Type: text/html\r\nContent-Length: " + std::to_string(notFoundPage.size()) +
        "\r\n\r\n" + notFoundPage;
    EXPECT_EQ(s.exchange("GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              notFoundStatusLine + "Connection: close\r\n" + notFoundRest);
    // An HTTP/1.0 request without keep-alive is closed after its answer too, but the answer
    // carries no Connection header.
    EXPECT_EQ(s.exchange("GET /nothing HTTP/1.0\r\n\r\n"), notFoundStatusLine + notFoundRest);
    // On a kept HTTP/1.1 connection an HTTP/1.0 status line would announce the close.
    int fd = kxtest::connectFrom("127.0.0.1", s.port);
    kxtest::sendAll(fd, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string const kept = "HTTP/1.1 404 Resource Not Found\r\n" + notFoundRest;
    EXPECT_EQ(kxtest::readBytes(fd, kept.size(), 5000ms), kept);
    // A second request on the same descriptor shows that a 404 does not cost the peer its
    // connection, and that the page's length was exact: a surplus byte would appear in front of
    // this answer.
    kxtest::sendAll(fd, "GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(kxtest::readBytes(fd, helloAnswer.size(), 5000ms), helloAnswer);
    close(fd);
    // The head announces the 5 bytes of "hello" but none follow; the comparison covers all that
    // arrives, so a body sent by mistake would fail it.
    EXPECT_EQ(s.exchange("HEAD /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
              "Content-Length: 5\r\n\r\n");
}

TEST(httpServer, pipelinedRequestsInOneSendAreBothAnswered) {
    server s;
    // Only the second request asks for the close, so only the second answer carries the header.
    // The answers must come in the order of the requests, and the body "abc" must not be taken for
    // the start of another request.
    EXPECT_EQ(s.exchange("GET /t HTTP/1.1\r\nHost: a\r\n\r\nPOST /echo HTTP/1.1\r\nHost: "
                         "a\r\nContent-Length: 3\r\n"
                         "Connection: close\r\n\r\nabc"),
              helloAnswer + "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                            "Content-Length: 3\r\n\r\nabc");
}

struct keepRow {
    char const* request;
    bool kept;
    // What the answer carries after its status line beyond the plain answer.
    char const* extraHeader;
};

TEST(httpServer, theRequestDecidesWhetherTheConnectionStays) {
    keepRow const rows[] = {
        {"GET /t HTTP/1.1\r\nHost: a\r\n\r\n", true, ""},
        // An answer after which the connection ends says so.
        {"GET /t HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", false, "Connection: close\r\n"},
        {"GET /t HTTP/1.0\r\n\r\n", false, ""},
        // An HTTP/1.0 peer takes an answer without the header for the last one.
        {"GET /t HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, "Connection: keep-alive\r\n"},
        {"GET /t HTTP/1.1\r\nHost: a\r\ncOnNeCtIoN: keep-alive, CLOSE\r\n\r\n", false,
         "Connection: close\r\n"},
    };
    server s;
    for (auto const& row : rows) {
        int fd = kxtest::connectFrom("127.0.0.1", s.port);
        kxtest::sendAll(fd, row.request);
        std::string expected = helloAnswer;
        // The extra header goes right behind the status line: "HTTP/1.1 200 OK" has 15 characters,
        // so with its CRLF the insertion point is 17. An empty extraHeader leaves the plain
        // answer.
        expected.insert(expected.find("\r\n") + 2, row.extraHeader);
        EXPECT_EQ(kxtest::readBytes(fd, expected.size(), 5000ms), expected) << row.request;
        // Both outcomes are observed and not read off the header: a kept connection must answer
        // once more, the other must really reach its end.
        if (row.kept) {
            kxtest::sendAll(fd, "GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
            EXPECT_EQ(kxtest::readBytes(fd, helloAnswer.size(), 5000ms), helloAnswer)
                << row.request;
        } else {
            EXPECT_TRUE(closedWithin(fd, 5000ms)) << row.request;
        }
        close(fd);
    }
}

TEST(httpServer, aChunkedBodyIsReadAlsoWhenThePeerClosesRightAfterIt) {
    server s;
    int fd = kxtest::connectFrom("127.0.0.1", s.port);
    // The chunks of 5 and 7 bytes make the 12 bytes of "hello, world". The extension behind the
    // first size and the trailer line behind the last chunk must not show up in the echoed body.
    kxtest::sendAll(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n"
                        "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n");
    // Only the sending side is shut down, so the server meets the end of the stream while the
    // answer can still travel back. Closing the descriptor fully would leave nothing to read it
    // from.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(kxtest::readUntilClosed(fd, 5000ms),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\n"
              "hello, world");
    close(fd);
}

TEST(httpServer, aQueuedRequestIsAnsweredByAnApplicationThread) {
    server s;
    // The action keeps only the address of tag, so tag has to outlive every request that the
    // worker takes.
    int tag = 7;
    s.listener->actions.addQueueAction("/q", &tag);
    std::thread worker([&] {
        // With 500 rounds of at most 10 ms waiting each, the worker gives up after about 5 s if no
        // request comes, so that the join below cannot hang.
        for (int i = 0; i < 500; ++i) {
            WaitForSingleObject(&s.listener->requestEvent, 10);
            // The queue is asked after every wait, whether it ended by the event or by its
            // timeout, so a missed wake-up costs one round at most.
            for (auto e = s.listener->takeRequest(); e; e = s.listener->takeRequest()) {
                // The text shows in one line what reached the application thread: method, path
                // without the query, the user data, and the query value already decoded, as
                // "me%21" arrives as "me!". That gives "GET /q 7 me!", 12 bytes.
                std::string const text = e->method + " " + e->path + " " +
                                         std::to_string(*static_cast<int*>(e->userData)) + " " +
                                         e->query.entries.at(0).value.hideAsString();
                e->respond(reinterpret_cast<unsigned char const*>(text.data()), text.size(),
                           "text/plain");
                return;
            }
        }
    });
    EXPECT_EQ(s.exchange("GET /q?who=me%21 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
              "Content-Length: 12\r\n\r\nGET /q 7 me!");
    worker.join();
}

TEST(httpServer, aCallbackTakesTheSocketAndAFileActionServesOnlyItsFile) {
    server s;
    // No Connection header is needed here, since the callback's own close ends the exchange.
    EXPECT_EQ(s.exchange("GET /raw HTTP/1.1\r\nHost: a\r\n\r\n"), "raw bytes");

    tempFolder folder;
    tempFolder::write(folder / "page.txt", "file bytes");
    s.listener->actions.addFileAction("/f", "text/plain", uniString::utf8(folder / "page.txt"));
    s.listener->actions.addFileAction("/missing", "text/plain",
                                      uniString::utf8(folder / "none.txt"));
    // The file is fixed when the action is added; a path in the query has no influence on what is
    // opened.
    EXPECT_EQ(s.exchange("GET /f?name=../../etc/passwd HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"
              "file bytes");
    // The action exists but its file does not, and the peer gets the same status line as for an
    // unknown path. A folder in place of a file, below, is treated alike.
    EXPECT_EQ(s.exchange("GET /missing HTTP/1.0\r\n\r\n").substr(0, notFoundStatusLine.size()),
              notFoundStatusLine);
    s.listener->actions.addFileAction("/folder", "text/plain", uniString::utf8(folder.path()));
    EXPECT_EQ(s.exchange("GET /folder HTTP/1.0\r\n\r\n").substr(0, notFoundStatusLine.size()),
              notFoundStatusLine);
}

// The request is a std::string and not a char pointer because one row holds a NUL byte, which
// would cut a C string short.
struct refusedRow {
    char const* name;
    std::string request;
    // The whole answer up to the close: a refusal, or empty for a connection closed without one.
    std::string answer;
};

// A refusal has no body and announces the close, and the rows compare it as a whole, so a change
// to the server's refusal format has to be made here too.
std::string refusal(char const* status) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string const hostLine = "Host: a\r\n";
// Ends with the blank line behind the head, so a row appends its chunk lines directly.
std::string const chunkedPost =
    "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

// Each raw request is answered once, with the status it earns, and then the connection ends;
// the request sent behind it in the same bytes is never answered.
TEST(httpServer, everyMalformedOrAmbiguousRequestIsAnsweredOnceWithItsStatus) {
    std::string lines1001, longLines;
    // With the Host line this makes 1002 header lines, which is refused. The accepted row cuts the
    // text before "X-998:", leaving X-0 to X-997: 998 lines, and with Host and Connection exactly
    // 1000.
    for (int i = 0; i < 1001; ++i)
        lines1001 += "X-" + std::to_string(i) + ": y\r\n";
    // Twenty lines of about 4000 bytes, some 80 KB in all. Each is well under the 9000 letters of
    // the row for an overlong line, and there are few of them, so only the size of the whole head
    // can be the reason for the refusal.
    for (int i = 0; i < 20; ++i)
        longLines += "X-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
    std::string const bad = refusal("400 Bad Request");
    // Built by count, because a "\0" literal appended to a string adds nothing.
    std::string const nul(1, '\0');
    // The body rows sit just past the limit of 1024 set below: a Content-Length of 1025, or a
    // chunk of hex 400, which is 1024, followed by one announcing 1 more byte. In "3\r\nabcXY0"
    // the size takes "abc", and XY then stands where the CRLF belongs. Both 1.2 and 2.0 are
    // well-formed versions and earn a 505, while a version in lower case is malformed and earns a
    // 400.
    refusedRow const rows[] = {
        // The request line.
        {"one word", "GET\r\n\r\n", bad},
        {"empty URI", "GET  HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"star", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"no path", "GET http://host HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"method not a token", "G(T /t HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"CR in the request line", "GET /t\rx HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"empty version", "GET /t \r\nHost: a\r\n\r\n", bad},
        {"version in lower case", "GET /t http/1.1\r\nHost: a\r\n\r\n", bad},
        {"version 2.0", "GET /t HTTP/2.0\r\nHost: a\r\n\r\n",
         refusal("505 HTTP Version Not Supported")},
        {"version 1.2", "GET /t HTTP/1.2\r\nHost: a\r\n\r\n",
         refusal("505 HTTP Version Not Supported")},
        {"request line too long", "GET /" + std::string(9000, 'a'), refusal("414 URI Too Long")},
        // Header lines.
        {"no host", "GET /t HTTP/1.1\r\n\r\n", bad},
        {"two hosts", "GET /t HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
        {"header without colon", "GET /t HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", bad},
        {"folded line", "GET /t HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", bad},
        {"folded with a tab", "GET /t HTTP/1.1\r\nHost: a\r\nX: a\r\n\tb\r\n\r\n", bad},
        {"CR in a value", "GET /t HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", bad},
        {"LF in a value", "GET /t HTTP/1.1\r\nHost: a\r\nX: a\nb\r\n\r\n", bad},
        {"NUL in a value", "GET /t HTTP/1.1\r\nHost: a\r\nX: a" + nul + "b\r\n\r\n", bad},
        {"blank before the colon", "GET /t HTTP/1.1\r\nHost : a\r\n\r\n", bad},
        {"tab before the colon", "GET /t HTTP/1.1\r\nHost: a\r\nX\t: a\r\n\r\n", bad},
        {"name not a token", "GET /t HTTP/1.1\r\nHost: a\r\nX(y): a\r\n\r\n", bad},
        {"empty name", "GET /t HTTP/1.1\r\nHost: a\r\n: a\r\n\r\n", bad},
        {"too many header lines", "GET /t HTTP/1.1\r\nHost: a\r\n" + lines1001 + "\r\n",
         refusal("431 Request Header Fields Too Large")},
        {"header line too long", "GET /t HTTP/1.1\r\nHost: a\r\nX: " + std::string(9000, 'a'),
         refusal("431 Request Header Fields Too Large")},
        {"head too large", "GET /t HTTP/1.1\r\nHost: a\r\n" + longLines + "\r\n",
         refusal("431 Request Header Fields Too Large")},
        // Body framing.
        {"two codings",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         bad},
        {"coding list",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", bad},
        {"coding other than chunked",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", bad},
        {"identity coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
         bad},
        {"coding in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         bad},
        {"negative length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", bad},
        {"length past the limit", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1025\r\n\r\n",
         refusal("413 Content Too Large")},
        {"length past the limit, expecting 100-continue",
         "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1025\r\n\r\n",
         refusal("413 Content Too Large")},
        {"chunk size not hex", chunkedPost + "zz\r\n", bad},
        {"chunk size with a prefix", chunkedPost + "0x10\r\n", bad},
        {"wrapping chunk size", chunkedPost + "-2\r\n", bad},
        {"chunk data not followed by CRLF", chunkedPost + "3\r\nabcXY0\r\n\r\n", bad},
        {"huge chunk size", chunkedPost + "fffffffffffffffe\r\n", refusal("413 Content Too Large")},
        {"chunks past the limit", chunkedPost + "400\r\n" + std::string(1024, 'a') + "\r\n1\r\n",
         refusal("413 Content Too Large")},
        {"closed mid-body", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", ""},
        // What is taken.
        {"a thousand short header lines",
         "GET /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" +
             lines1001.substr(0, lines1001.find("X-998:")) + "\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
         "Content-Length: 5\r\n\r\nhello"},
    };
    server s;
    httpServer_Limits limits;
    // The rows about bodies depend on this number; changing it means changing their lengths as
    // well.
    limits.maxBodyBytes = 1024;
    s.listener->setLimits(limits);
    for (auto const& row : rows) {
        int fd = kxtest::connectFrom("127.0.0.1", s.port);
        // The row is picked out by its name, so renaming it in the table alone would break it. It
        // must go without the second request: "GET /t " would supply the 7 bytes its body of 10
        // still lacks, and the body would no longer be cut off.
        bool const closes = std::string(row.name) == "closed mid-body";
        kxtest::sendAll(fd,
                        closes ? row.request : row.request + "GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
        // The end of the stream is what tells the server that the rest of the body will not come.
        if (closes)
            shutdown(fd, SHUT_WR);
        std::string answer;
        EXPECT_TRUE(closedWithin(fd, 5000ms, &answer)) << row.name;
        // The answer holds everything up to the close, so an answer to the second request would
        // show up here as surplus text.
        EXPECT_EQ(answer, row.answer) << row.name;
        close(fd);
    }
    EXPECT_EQ(s.exchange("GET /t HTTP/1.0\r\n\r\n"), helloAnswer);
}

TEST(httpServer, aPeerExpectingContinueGetsItBeforeItSendsTheBody) {
    server s;
    int fd = kxtest::connectFrom("127.0.0.1", s.port);
    kxtest::sendAll(
        fd, "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    std::string const interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // The interim answer has to be read before the body is sent; sending first would no longer
    // show that the server speaks up while the body is still missing.
    EXPECT_EQ(kxtest::readBytes(fd, interim.size(), 5000ms), interim);
    kxtest::sendAll(fd, "abc");
    std::string const echo =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc";
    EXPECT_EQ(kxtest::readBytes(fd, echo.size(), 5000ms), echo);
    // A peer that sends the body with the head has stopped waiting: no interim answer.
    kxtest::sendAll(
        fd, "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nabc");
    // The connection stayed open after the first echo, and the second request asks for the close,
    // so its answer differs by that one header. Reading up to the close would also reveal an
    // unwanted 100 in front of it.
    std::string closingEcho = echo;
    closingEcho.insert(closingEcho.find("\r\n") + 2, "Connection: close\r\n");
    EXPECT_EQ(kxtest::readUntilClosed(fd, 5000ms), closingEcho);
    close(fd);
}

TEST(httpServer, aRequestWhoseBodyEndIsAmbiguousGets400AndTheClose) {
    // The first row has two lengths that disagree, 3 and 30. The others combine a length with a
    // chunked coding, once in each order, as the refusal must not depend on which header comes
    // first.
    char const* const rows[] = {
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc",
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\ncontent-length: "
        "3\r\n\r\nabc",
    };
    server s;
    for (char const* request : rows) {
        int fd = kxtest::connectFrom("127.0.0.1", s.port);
        // A request smuggled behind it must not be answered.
        kxtest::sendAll(fd, std::string(request) + "GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
        std::string answer;
        EXPECT_TRUE(closedWithin(fd, 5000ms, &answer)) << request;
        EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: "
                          "close\r\n\r\n")
            << request;
        close(fd);
    }
    // The same length twice says one thing.
    EXPECT_EQ(
        s.exchange("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n"
                   "Connection: close\r\n\r\nabc"),
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
        "Content-Length: 3\r\n\r\nabc");
}

// The function runs on the test's thread with a connected descriptor, which it leaves open: the
// loop waits on it for the server's close and closes it afterwards.
struct slowRow {
    char const* name;
    std::function<void(int)> peer; // what the peer sends before falling silent
};

TEST(httpServer, silentAndSlowPeersAreDroppedAtTheirTimeLimits) {
    server s;
    s.listener->actions.addQueueAction("/q", nullptr); // nobody answers it
    httpServer_Limits limits;
    // Short limits keep the test quick, and the 3 s bound in the loop leaves slow machines ample
    // room.
    limits.idleTimeoutMs = 300;
    limits.headTimeoutMs = 300;
    limits.answerTimeoutMs = 300;
    s.listener->setLimits(limits);
    // The rows meet different limits. A peer sending a header line every 100 ms is never silent
    // for 300 ms, so only the limit on the whole head can stop it. The queued request is complete,
    // and what runs out there is the time for an answer.
    slowRow const rows[] = {
        {"idle", [](int) {}},
        {"idle after an answer",
         [](int fd) {
             kxtest::sendAll(fd, "GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
             kxtest::readBytes(fd, helloAnswer.size(), 5000ms);
         }},
        {"half a request line", [](int fd) { kxtest::sendAll(fd, "GET /t HT"); }},
        {"a header line now and then",
         [](int fd) {
             kxtest::sendAll(fd, "GET /t HTTP/1.1\r\nHost: a\r\n");
             for (int i = 0; i < 10; ++i) {
                 std::this_thread::sleep_for(100ms);
                 // A failed send means that the server has already dropped the connection, which
                 // is the result wanted, so the peer stops early instead of using up its ten
                 // rounds.
                 if (!kxtest::sendAll(fd, "X: y\r\n"))
                     return;
             }
         }},
        {"silent body",
         [](int fd) {
             kxtest::sendAll(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab");
         }},
        {"unanswered queue",
         [](int fd) { kxtest::sendAll(fd, "GET /q HTTP/1.1\r\nHost: a\r\n\r\n"); }},
    };
    for (auto const& row : rows) {
        int fd = kxtest::connectFrom("127.0.0.1", s.port);
        // The clock starts before the peer acts, so the time it spends dripping lines counts
        // towards the bound too.
        auto const started = std::chrono::steady_clock::now();
        row.peer(fd);
        EXPECT_TRUE(closedWithin(fd, 5000ms)) << row.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << row.name;
        close(fd);
    }
    EXPECT_EQ(s.exchange("GET /t HTTP/1.0\r\n\r\n"), helloAnswer);
}

TEST(httpServer, theWhiteListExemptsFromTheBlackList) {
    {
        // The first list is the white list, the second the black list. With an empty white list
        // only the listed address is turned away, and it gets a close without a single byte of
        // answer.
        serverUnderTest s({}, {socketOps::endpoint("127.0.0.2", 0)});
        s.listener->actions.addTextAction("/t", "text/plain", "hello");
        EXPECT_EQ(s.exchange("GET /t HTTP/1.0\r\n\r\n", 5000ms, "127.0.0.2"), "");
        EXPECT_EQ(s.exchange("GET /t HTTP/1.0\r\n\r\n", 5000ms, "127.0.0.1"), helloAnswer);
    }
    // The peer matches both lists, as the black list covers every address; being served shows that
    // the white list decides.
    serverUnderTest s({socketOps::endpoint("127.0.0.*", 0)}, {socketOps::endpoint("*.*.*.*", 0)});
    s.listener->actions.addTextAction("/t", "text/plain", "hello");
    EXPECT_EQ(s.exchange("GET /t HTTP/1.0\r\n\r\n", 5000ms, "127.0.0.2"), helloAnswer);
}

TEST(httpServer, listEntriesAreCheckedWhenTheListenerIsMade) {
    httpServer_Runner runner;
    // An entry needs four parts, each either a star or a plain number up to 255. The rows break
    // this by too few or too many parts, by 256, by a star behind a digit and by a leading zero.
    for (char const* bad : {"10.0.*", "1..2.3.4", "10.0.0.256", "10.0.0.1*", "010.0.0.1", ""}) {
        try {
            runner.createListener(socketOps::endpoint("127.0.0.1", 0), {},
                                  {socketOps::endpoint(bad, 0)});
            // Reached only when createListener accepted the bad entry; the loop then goes on, so
            // one run reports every such entry.
            ADD_FAILURE() << bad;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), "Bad address format in white or black list.") << bad;
        }
    }
    socketOps::endpoint const entry("10.0.*.*", 0);
    EXPECT_TRUE(httpServer_addressMatchesEntry(socketOps::endpoint("10.0.3.4", 1), entry));
    EXPECT_FALSE(httpServer_addressMatchesEntry(socketOps::endpoint("10.1.3.4", 1), entry));
    EXPECT_TRUE(httpServer_addressMatchesEntry(socketOps::endpoint("1.2.3.4", 1),
                                               socketOps::endpoint("*.*.*.*", 99)));
    // An address that is itself malformed throws instead of counting as no match, which a caller
    // could take for a peer that is not listed.
    EXPECT_THROW(httpServer_addressMatchesEntry(socketOps::endpoint("1.2.3", 1), entry),
                 std::runtime_error);
}

TEST(httpServer, theRunnerRefusesDuplicateAndUnknownListeners) {
    server s;
    try {
        s.runner.addListener(s.listener);
        ADD_FAILURE() << "added twice";
    } catch (std::logic_error const& e) {
        // The message names port 0, the one asked for, and not the port the system picked, which
        // is in s.port.
        EXPECT_NE(std::string(e.what()).find("Listener for 127.0.0.1:0 already exists"),
                  std::string::npos);
    }
    EXPECT_THROW(s.runner.removeListener(socketOps::endpoint("127.0.0.1", 1)), std::logic_error);
    // The two refused calls must leave the listener already running untouched.
    EXPECT_EQ(s.exchange("GET /t HTTP/1.0\r\n\r\n"), helloAnswer);
}

TEST(httpServer, destroyingTheRunnerEndsIdleConnectionsWellBeforeTheLimit) {
    httpServer_Runner::threadConfig config;
    // The limit is set large so that a quick end cannot be put down to its running out.
    config.finishUpLimit = 10000000;
    // Held by pointer so that the test can choose the moment of destruction and still use the
    // descriptor and the clock afterwards.
    auto s = std::make_unique<serverUnderTest>(std::list<socketOps::endpoint>{},
                                               std::list<socketOps::endpoint>{}, config);
    s->listener->actions.addTextAction("/t", "text/plain", "hello");
    int fd = kxtest::connectFrom("127.0.0.1", s->port);
    kxtest::sendAll(fd, "GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
    // Once the answer has been read in full the connection is idle, the state that this test is
    // about.
    EXPECT_EQ(kxtest::readBytes(fd, helloAnswer.size(), 5000ms), helloAnswer);
    auto const started = std::chrono::steady_clock::now();
    s.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // The peer has to see the close as well; a fast destructor alone would not show that its
    // connection was ended.
    EXPECT_TRUE(closedWithin(fd, 1000ms));
    close(fd);
}

} // namespace
