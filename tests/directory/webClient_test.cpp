// The directory HTTP client: the request text, and the reading of answers (by length, chunked,
// until the peer closes), redirects, failures and retries through a real network thread
// against the loopback directory double.
#include "directory/webClient.h"

#include "directoryTestKit.h"
#include "support/loopbackSockets.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace kxtest;
using uniString::utf8;

namespace {

// What the client under test was handed, shared with the test (the network thread owns the
// client and deletes it).
struct results {
    // Guards the fields below, which the client's callbacks write on the network thread while the
    // test thread reads them. It is not recursive, so a test that holds it must not call
    // answerCount().
    std::mutex lock;
    // Pairs the request as it stood when its answer came with that answer, in order of arrival, so
    // tests can check the final path and the number of attempts as well as the body.
    std::vector<std::pair<webClient::request, webClient::response>> answers;
    std::vector<webClient::request> failures;
    int adjusts = 0;
    int retriesToAsk = 0; // gotResponse throws immediate_retry_exception this many times

    // Takes the lock itself, so that polling lambdas can call it without one. Calling it with the
    // lock already held would deadlock.
    std::size_t answerCount() {
        std::lock_guard<std::mutex> guard(lock);
        return answers.size();
    }
};

// Stands in for a directory protocol class: it overrides the callbacks of webClient and writes
// down what they get. It shares ownership of the results, so these outlive the client once the
// network thread has deleted it.
class recordingClient : public webClient {
public:
    explicit recordingClient(std::shared_ptr<results> r) : webClient("[TEST] "), m_results(r) {}
    uniString::utf8 name() const override { return "recordingClient"; }

protected:
    void gotResponse(const request& r, const response& answer) override {
        std::lock_guard<std::mutex> guard(m_results->lock);
        // The counter drops before the throw, so the client asks for a limited number of repeats
        // and then records normally. A refused answer is not stored, and the guard frees the lock
        // as the exception leaves.
        if (m_results->retriesToAsk > 0) {
            --m_results->retriesToAsk;
            throw immediate_retry_exception("again please");
        }
        m_results->answers.emplace_back(r, answer);
    }
    void gotFailure(const request& r) override {
        std::lock_guard<std::mutex> guard(m_results->lock);
        m_results->failures.push_back(r);
    }
    void adjustRequest(request&) override {
        std::lock_guard<std::mutex> guard(m_results->lock);
        ++m_results->adjusts;
    }

private:
    std::shared_ptr<results> m_results;
};

const std::string prefix = "[TEST] ";

// Builds the log line of a failure that is followed by the pause. The prefix ends in a blank and
// another is added, so sleepLine("x") gives "E [TEST]  x Restarting in one minute" with two
// blanks. Many texts carry the prefix themselves, and it then shows twice in the line.
std::string sleepLine(const std::string& text) {
    return "E " + prefix + " " + text + " Restarting in one minute";
}

// The warning for a failure after which the request goes out again without the pause. Some texts
// passed in start with a blank instead of the prefix, which makes three blanks after "[TEST]".
std::string retryLine(const std::string& text) {
    return "W " + prefix + " " + text + " retrying";
}

// The default answer of the double. Its body "fine" tells a test that the scripted answers were
// used up and a later send got through.
const std::string goodAnswer = httpAnswer(200, "OK", "fine");

// A test scripts answers, calls start(), queues requests on the client and waits until the results
// or the log show the outcome. Scripted answers are served in order before the default one. The
// thread is declared last and so is destroyed first, while the double, the clock and the log still
// exist.
class webClientTest : public ::testing::Test {
protected:
    capturedLog log;
    offsetClock clock;
    directoryDouble directory;
    std::shared_ptr<results> seen = std::make_shared<results>();
    // Borrowed from the network thread: null before start(), and not to be used after
    // thread.stop().
    recordingClient* client = nullptr;
    networkThread thread;

    void SetUp() override {
        configureDirectory(directory.port());
        directory.setDefault(directoryDouble::answer(goodAnswer));
    }
    // The thread stops before the options are cleared, so no client is still running on a
    // configuration that changes under it.
    void TearDown() override {
        thread.stop();
        globalConfig.clearAll();
    }

    // With the default of 0 a failed request is sent again without delay, although the log line
    // still speaks of one minute. Pass 60 to test the pause itself. The value is set before
    // thread.add(), because from then on the network thread uses the client. Options that a test
    // changes are set before this call too.
    void start(int retrySleepSeconds = 0) {
        client = new recordingClient(seen);
        client->setRetrySleepSecondsForTesting(retrySleepSeconds);
        thread.add(client);
    }

    // Leaves the method at its default, which is sent as GET. The port is the one the double got
    // at run time.
    webClient::request get(const std::string& path) {
        webClient::request r;
        r.host = "127.0.0.1";
        r.port = directory.port();
        r.path = path;
        return r;
    }

    std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(directory.port()) + path;
    }

    // For tests that queue one request: it waits until exactly one answer is there and copies it
    // under the lock. EXPECT_TRUE does not stop on a time-out, so the empty check keeps answers[0]
    // from being read when nothing came.
    webClient::response onlyAnswer() {
        EXPECT_TRUE(eventually([&] { return seen->answerCount() == 1; })) << log.dump();
        std::lock_guard<std::mutex> guard(seen->lock);
        return seen->answers.empty() ? webClient::response() : seen->answers[0].second;
    }
};

std::string bytesOf(const std::vector<unsigned char>& v) {
    return std::string(v.begin(), v.end());
}

TEST(webClientRequestText, writesTheGetTargetWithSortedEscapedVariables) {
    // The request text tests call toRequest() directly, without fixture, thread or directory, so
    // they set the global user agent themselves.
    userAgent = testUserAgent;
    webClient::request r;
    r.host = "yp.test";
    r.port = 8080;
    r.path = "/p";
    r.queryVariables["b"] = "x y";
    r.queryVariables["a"] = "";
    std::vector<unsigned char> out;
    webClient::toRequest(r, out);
    // The variables went in as b, a and come out sorted. An empty value writes the bare name "a"
    // without "=", and the blank in "x y" becomes %20. The Host line leaves out port 8080.
    EXPECT_EQ(bytesOf(out), "GET /p?a&b=x%20y HTTP/1.1\r\n"
                            "Host: yp.test\r\n"
                            "User-Agent: kx_rado2 Quillon/2.1 Larkspan 0.2.0.0 0.0.19.0 \r\n"
                            "Accept: */*\r\n"
                            "Content-Length: 0\r\n\r\n");
}

TEST(webClientRequestText, postsQueryVariablesAsAFormWhenTheBodyIsEmpty) {
    userAgent = testUserAgent;
    webClient::request r;
    r.method = webClient::methodPOST;
    r.host = "h";
    r.path = "/form";
    // With no body the variables become the form body and the target gets no "?". The content type
    // set below gives way to the form type. "k=v%26w" is 7 bytes with the "&" escaped, and that is
    // the Content-Length expected.
    r.queryVariables["k"] = "v&w";
    r.contentType = "ignored/here";
    r.keepAlive = true;
    std::vector<unsigned char> out;
    webClient::toRequest(r, out);
    EXPECT_EQ(bytesOf(out), "POST /form HTTP/1.1\r\n"
                            "Host: h\r\n"
                            "User-Agent: kx_rado2 Quillon/2.1 Larkspan 0.2.0.0 0.0.19.0 \r\n"
                            "Connection: Keep-Alive\r\n"
                            "Accept: */*\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 7\r\n\r\n"
                            "k=v%26w");
}

TEST(webClientRequestText, postsTheBodyWithItsContentTypeAndNotTheVariables) {
    userAgent = testUserAgent;
    webClient::request r;
    r.method = webClient::methodPOST;
    r.host = "h";
    r.path = "/yp2";
    // A body that is not empty wins: this variable must appear neither in the target nor in the
    // body. The length counts the 5 bytes of "<yp/>".
    r.queryVariables["k"] = "v";
    const std::string body = "<yp/>";
    r.body.assign(body.begin(), body.end());
    r.contentType = "text/xml; charset=utf-8";
    std::vector<unsigned char> out;
    webClient::toRequest(r, out);
    EXPECT_EQ(bytesOf(out), "POST /yp2 HTTP/1.1\r\n"
                            "Host: h\r\n"
                            "User-Agent: kx_rado2 Quillon/2.1 Larkspan 0.2.0.0 0.0.19.0 \r\n"
                            "Accept: */*\r\n"
                            "Content-Type: text/xml; charset=utf-8\r\n"
                            "Content-Length: 5\r\n\r\n"
                            "<yp/>");
}

TEST(webClientRequestText, namesRequestsByHostPortAndPath) {
    webClient::request r;
    r.host = "h";
    r.port = 81;
    r.path = "/x";
    r.queryVariables["q"] = "1";
    // The query is left out, so log lines that name a request by this URL do not show its
    // variables.
    EXPECT_EQ(webClient::requestURL(r), utf8("http://h:81/x"));
}

// One answer as sent by the peer, with the body and the trailers the client must make of it.
// Trailers are compared as a whole map, so an empty one demands that none were read.
struct readCase {
    const char* name;
    std::string answer;
    std::string body;
    std::map<utf8, utf8> trailers;
};

TEST_F(webClientTest, readsBodiesByLengthChunksOrUntilClose) {
    std::string manyHeaders;
    // These 100 lines and the Content-Length line make 101, the largest header the tests expect to
    // pass. The failure test sends 102 and is refused.
    for (int i = 0; i < 100; ++i)
        manyHeaders += "X-Same: " + std::to_string(i) + "\r\n";
    // In the case "chunked" the sizes 5 and 6 give "hello world". The text after ";" is ignored,
    // size 0 ends the body, and "X-Other : 2" is stored as "x-other" without the blank. Where a
    // Content-Length of 3 stands beside chunked framing it is ignored, so "abcd" arrives whole. A
    // gzip coding named before chunked leaves the bytes as they are. Without length or chunks, the
    // body runs until the peer closes.
    const readCase cases[] = {
        {"length", httpAnswer(200, "OK", "hello"), "hello", {}},
        {"empty", httpAnswer(200, "OK", ""), "", {}},
        {"to close",
         "HTTP/1.1 200 OK\r\nServer: d\r\n\r\nread until close",
         "read until close",
         {}},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;name=value\r\nhello\r\n6\r\n world\r\n0; last\r\nX-Trailer: yes\r\nX-Other : 2\r\n\r\n",
         "hello world",
         {{"x-other", "2"}, {"x-trailer", "yes"}}},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         "4\r\nabcd\r\n0\r\n\r\n",
         "abcd",
         {}},
        {"Chunked in any case",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         "abc",
         {}},
        {"CHUNKED after another coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "ok",
         {}},
        {"101 header lines",
         "HTTP/1.1 200 OK\r\n" + manyHeaders + "Content-Length: 2\r\n\r\nok",
         "ok",
         {}},
    };
    start();
    std::size_t n = 0;
    for (const auto& c : cases) {
        // The answer is scripted before the request is queued. The other way round, the client
        // could be served the default answer first.
        directory.script(directoryDouble::answer(c.answer));
        client->queueRequest(get("/p"));
        ++n;
        // Waits for this case's answer before going on, so that answers.back() belongs to it. The
        // lock is taken only afterwards, because answerCount() needs it.
        ASSERT_TRUE(eventually([&] { return seen->answerCount() == n; })) << c.name << log.dump();
        std::lock_guard<std::mutex> guard(seen->lock);
        const auto& got = seen->answers.back();
        EXPECT_EQ(got.second.code, 200) << c.name;
        EXPECT_EQ(bytesOf(got.second.body), c.body) << c.name;
        EXPECT_EQ(got.second.trailers, c.trailers) << c.name;
        // Zero attempts means the first send was answered and accepted. The request total after
        // the loop confirms that nothing was sent twice.
        EXPECT_EQ(got.first.attempts, 0) << c.name;
    }
    EXPECT_EQ(directory.requests().size(), n);
    EXPECT_EQ(client->queueSize(), 0u);
}

TEST_F(webClientTest, sendsTheRequestTextAndLowerCasesHeaderNames) {
    start();
    directory.script(directoryDouble::answer(
        "HTTP/1.1 200 OK\r\nX-Mixed-Case:  Value Kept \r\nContent-Length: 2\r\n\r\nok"));
    webClient::request r = get("/path");
    r.queryVariables["v"] = "1";
    client->queueRequest(r);
    webClient::response answer = onlyAnswer();
    EXPECT_EQ(answer.reason, utf8("OK"));
    // The name is stored in lower case. The value keeps its case but loses the blanks around it.
    // If the header were missing, operator[] would create an empty value and the comparison would
    // fail.
    EXPECT_EQ(answer.headers["x-mixed-case"], utf8("Value Kept"));
    ASSERT_EQ(directory.requests().size(), 1u);
    EXPECT_EQ(directory.requests()[0], "GET /path?v=1 HTTP/1.1\r\n"
                                       "Host: 127.0.0.1\r\n"
                                       "User-Agent: " +
                                           std::string(testUserAgent) +
                                           " \r\n"
                                           "Accept: */*\r\n"
                                           "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(log.has("I " + prefix + "Connecting to 127.0.0.1"));
    // adjustRequest() ran once for the one send. The redirect test shows that it runs again for
    // each request sent along a redirect chain.
    EXPECT_EQ(seen->adjusts, 1);
}

// A reply that spoils the first attempt, and the line that attempt must leave in the log.
struct failureCase {
    const char* name;
    directoryDouble::reply reply;
    std::string line; // the log line of the failed attempt; %URL% stands for the request's
                      // (a quoted line's control bytes, its line end among them, shown as "?")
};

TEST_F(webClientTest, failsBadAnswersWithTheirTextsAndSendsAgain) {
    std::string tooManyHeaders;
    // One line more than the longest header accepted in the reading test, so the two tests
    // together fix the limit between 101 and 102.
    for (int i = 0; i < 102; ++i)
        tooManyHeaders += "X-Same: v\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The choice of sleepLine or retryLine is part of what is tested. Bad chunk framing, a lost
    // connection and an overlong header line are tried again at once; a bad status, header,
    // trailer or redirect and an oversized body wait first. Chunk sizes are hexadecimal: 10001 is
    // 65537, one byte above the limit of 65536, and the nine digits 100000000 are 4294967296,
    // shown in decimal in the log. In "chunk terminator" the X stands where the empty rest of the
    // line was due.
    const failureCase cases[] = {
        {"no reason phrase", directoryDouble::answer("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"),
         sleepLine(prefix + " Badly formed HTTP response [HTTP/1.1 200??]")},
        {"header without colon", directoryDouble::answer("HTTP/1.1 200 OK\r\nBroken line\r\n\r\n"),
         sleepLine(prefix + " Badly formed HTTP header line [Broken line??]")},
        {"header without name", directoryDouble::answer("HTTP/1.1 200 OK\r\n : x\r\n\r\n"),
         sleepLine(prefix + " Bad HTTP header string [ : x??]")},
        {"102 header lines",
         directoryDouble::answer("HTTP/1.1 200 OK\r\n" + tooManyHeaders + "\r\n"),
         sleepLine(prefix + " Badly formed HTTP response. Max header lines exceeded")},
        {"404", directoryDouble::answer(httpAnswer(404, "Not Found", "")),
         sleepLine(prefix + " Request [%URL%] returned error 404 Not Found")},
        {"500", directoryDouble::answer(httpAnswer(500, "Server Error", "")),
         sleepLine(prefix +
                   " Request [%URL%] generated unknown HTTP response code (500) Server Error")},
        {"201", directoryDouble::answer(httpAnswer(201, "Created", "")),
         sleepLine(prefix + " Request [%URL%] generated unknown HTTP response code (201) Created")},
        {"redirect without location", directoryDouble::answer(httpAnswer(302, "Found", "")),
         sleepLine(prefix + " Parse error in url ()")},
        {"redirect elsewhere",
         directoryDouble::answer(
             httpAnswer(301, "Moved", "", "Location: http://elsewhere.test/\r\n")),
         sleepLine(prefix +
                   " Could not follow redirect to http://elsewhere.test/: only http to 127.0.0.1 "
                   "is followed")},
        {"redirect to https",
         directoryDouble::answer(httpAnswer(301, "Moved", "", "Location: https://127.0.0.1/\r\n")),
         sleepLine(prefix +
                   " Could not follow redirect to https://127.0.0.1/: only http to 127.0.0.1 is "
                   "followed")},
        {"bad chunk size", directoryDouble::answer(chunked + "zz\r\n"),
         retryLine(prefix + " Bad content length in body chunk zz")},
        {"empty chunk size", directoryDouble::answer(chunked + "\r\n"),
         retryLine(prefix + " Bad content length in body chunk ")},
        {"nine-digit chunk size", directoryDouble::answer(chunked + "100000000\r\n"),
         retryLine(prefix + " Bad content length in body chunk 4294967296")},
        {"chunk above the body limit", directoryDouble::answer(chunked + "10001\r\n"),
         sleepLine(prefix + " Could not read answer: body is above the limit of 65536 bytes")},
        {"chunk terminator", directoryDouble::answer(chunked + "5\r\nhelloX\r\n0\r\n\r\n"),
         retryLine(prefix + " chunk terminator was not empty.")},
        {"truncated chunk", directoryDouble::answer(chunked + "5\r\nhe"),
         retryLine(prefix + " Remote socket closed while waiting for stream data")},
        {"trailer without value", directoryDouble::answer(chunked + "0\r\nX-T:\r\n\r\n"),
         sleepLine(prefix + " Bad HTTP trailer string [X-T:??]")},
        {"trailer without colon", directoryDouble::answer(chunked + "0\r\nnocolon\r\n\r\n"),
         sleepLine(prefix + " Badly formed HTTP trailer line [nocolon??]")},
        {"truncated body",
         directoryDouble::answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
         retryLine(prefix + " Remote socket closed while waiting for stream data")},
        {"content length above the limit",
         directoryDouble::answer("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n"),
         sleepLine(prefix +
                   " Could not read answer of %URL%: content length 70000 is above the limit of "
                   "65536 bytes")},
        {"body to close above the limit",
         directoryDouble::answer("HTTP/1.1 200 OK\r\n\r\n" + std::string(70000, 'b')),
         sleepLine(prefix + " Could not read answer: body is above the limit of 65536 bytes")},
        {"close before the answer", directoryDouble::closeAtOnce(),
         retryLine(" Remote socket closed while waiting for data")},
        {"header line too long",
         directoryDouble::answer("HTTP/1.1 200 OK\r\nX: " + std::string(2100, 'x') + "\r\n\r\n"),
         retryLine(" protocol header line is too large")},
    };
    start();
    std::size_t n = 0;
    for (const auto& c : cases) {
        // Only the first attempt meets the bad reply. The second gets the default answer, so each
        // case ends with one more recorded answer.
        directory.script(c.reply);
        client->queueRequest(get("/p"));
        ++n;
        ASSERT_TRUE(eventually([&] { return seen->answerCount() == n; })) << c.name << log.dump();
        std::string line = c.line;
        std::size_t mark = line.find("%URL%");
        // The port is known only at run time, so the five characters of the mark are replaced
        // here. Lines without the mark stay as they are.
        if (mark != std::string::npos)
            line.replace(mark, 5, url("/p"));
        EXPECT_TRUE(log.has(line)) << c.name << "\nwanted: " << line << "\n" << log.dump();
        std::lock_guard<std::mutex> guard(seen->lock);
        // One failed attempt is counted on the request, and the body "fine" shows that the owner
        // was handed the second answer and nothing of the bad one.
        EXPECT_EQ(seen->answers.back().first.attempts, 1) << c.name;
        EXPECT_EQ(bytesOf(seen->answers.back().second.body), "fine") << c.name;
    }
}

TEST_F(webClientTest, waitsAtLeastASecondWhenYpTimeoutIsZero) {
    globalConfig.setOption("yptimeout", "0");
    directory.script(directoryDouble::answer("HTTP/1.1 200 OK\r\n\r\nuntil close"));
    start();
    client->queueRequest(get("/p"));
    EXPECT_EQ(bytesOf(onlyAnswer().body), "until close");
    // A single request shows that the first answer was read to its end. Had the zero been taken as
    // no waiting time, the client would have had to send again and would have got "fine".
    EXPECT_EQ(directory.requests().size(), 1u);
}

TEST_F(webClientTest, followsRedirectsUpToTheLimit) {
    // Five redirects under a limit of 5 are all followed, which makes six requests.
    globalConfig.setOption("maxhttpredirects", "5");
    const std::string port = std::to_string(directory.port());
    directory.script(
        directoryDouble::answerAndHold(httpAnswer(302, "Found", "", "Location: /r1?a=1\r\n")));
    directory.script(directoryDouble::answer(httpAnswer(301, "Moved", "", "Location: r2\r\n")));
    directory.script(directoryDouble::answer(
        httpAnswer(307, "Again", "", "Location: http://127.0.0.1:" + port + "/r3/x?b=2\r\n")));
    directory.script(directoryDouble::answer(httpAnswer(303, "See", "", "Location: ../r4\r\n")));
    directory.script(directoryDouble::answer(httpAnswer(302, "Found", "", "Location: ?c=5\r\n")));
    start();
    webClient::request r = get("/start");
    r.queryVariables["old"] = "1";
    client->queueRequest(r);
    webClient::response answer = onlyAnswer();
    EXPECT_EQ(bytesOf(answer.body), "fine");
    const std::vector<std::string> sent = directory.requests();
    ASSERT_EQ(sent.size(), 6u);
    // How each Location is resolved: "/r1?a=1" replaces path and query, so old=1 is gone; "r2" is
    // taken beside /r1; the full address gives /r3/x?b=2; "../r4" climbs from /r3/ to /r4; "?c=5"
    // keeps the path /r4 and sets a new query.
    const char* wanted[] = {"GET /start?old=1 HTTP/1.1", "GET /r1?a=1 HTTP/1.1",
                            "GET /r2 HTTP/1.1",          "GET /r3/x?b=2 HTTP/1.1",
                            "GET /r4 HTTP/1.1",          "GET /r4?c=5 HTTP/1.1"};
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(requestLine(sent[i]), wanted[i]);
    EXPECT_TRUE(log.has("W " + prefix + " Received redirect to /r1?a=1"));
    std::lock_guard<std::mutex> guard(seen->lock);
    // Following a redirect does not count as a failed attempt, while adjustRequest() runs for each
    // of the six sends.
    EXPECT_EQ(seen->answers[0].first.attempts, 0);
    EXPECT_EQ(seen->adjusts, 6);
}

TEST_F(webClientTest, refusesTheRedirectAfterTheLimit) {
    globalConfig.setOption("maxhttpredirects", "2");
    // With a limit of 2 the first two redirects are followed and the third is refused, which takes
    // three requests.
    for (int i = 0; i < 3; ++i) {
        directory.script(
            directoryDouble::answer(httpAnswer(302, "Found", "", "Location: /again\r\n")));
    }
    start();
    client->queueRequest(get("/p"));
    ASSERT_TRUE(log.waitFor(sleepLine(prefix + " Max redirects exceeded"))) << log.dump();
    // After the pause the redirected request goes out again and the default answer ends it.
    onlyAnswer();
    const std::vector<std::string> sent = directory.requests();
    // The fourth request is the one after the pause. It goes to /again and not back to /p, because
    // the queued request keeps its redirected target.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(requestLine(sent[3]), "GET /again HTTP/1.1");
}

TEST_F(webClientTest, givesUpAfterYpMaxRetries) {
    globalConfig.setOption("ypmaxretries", "3");
    // Changing the default makes each send fail, so the request can only end by giving up.
    directory.setDefault(directoryDouble::answer(httpAnswer(503, "Busy", "")));
    start();
    client->queueRequest(get("/p"));
    ASSERT_TRUE(
        log.waitFor("E " + prefix + " Request [" + url("/p") + "] failed. Retries exceeded."))
        << log.dump();
    // The log line may come before the request has left the queue, so the test waits for the empty
    // queue before it reads the counts.
    ASSERT_TRUE(eventually([&] { return client->queueSize() == 0; }));
    EXPECT_EQ(directory.requests().size(), 3u);
    std::lock_guard<std::mutex> guard(seen->lock);
    ASSERT_EQ(seen->failures.size(), 1u);
    // The limit counts sends in total: with ypmaxretries at 3 there are three requests and not one
    // plus three. The owner hears of it once through gotFailure() and gets no answer.
    EXPECT_EQ(seen->failures[0].attempts, 3);
    EXPECT_TRUE(seen->answers.empty());
}

TEST_F(webClientTest, sendsAgainAtOnceWhenTheOwnerAsksForIt) {
    // Set without the lock, which is fine before start() since no other thread has the results
    // yet.
    seen->retriesToAsk = 1;
    start();
    client->queueRequest(get("/p"));
    onlyAnswer();
    EXPECT_EQ(directory.requests().size(), 2u);
    // The HTTP answer itself was good; the exception thrown by gotResponse() alone causes the
    // second send. Its text is logged without a second prefix, and it counts as one attempt.
    EXPECT_TRUE(log.has(retryLine("again please")));
    std::lock_guard<std::mutex> guard(seen->lock);
    EXPECT_EQ(seen->answers[0].first.attempts, 1);
}

TEST_F(webClientTest, countsTheRequestInProgressAndSendsInOrder) {
    // The gate keeps the first answer back, so the first request stays in progress while the queue
    // is measured.
    directory.script(directoryDouble::gatedAnswer(httpAnswer(200, "OK", "first")));
    start();
    client->queueRequest(get("/one"));
    client->queueRequest(get("/two"));
    // Waiting until the double has the first request makes sure that the count of 2 includes one
    // already sent and one still waiting.
    ASSERT_TRUE(directory.waitForRequests(1, std::chrono::seconds(5)));
    EXPECT_EQ(client->queueSize(), 2u);
    directory.openGate();
    ASSERT_TRUE(eventually([&] { return seen->answerCount() == 2; })) << log.dump();
    // The owner hears the answer before the request leaves the queue.
    EXPECT_TRUE(eventually([&] { return client->queueSize() == 0; }));
    std::lock_guard<std::mutex> guard(seen->lock);
    EXPECT_EQ(seen->answers[0].first.path, utf8("/one"));
    EXPECT_EQ(bytesOf(seen->answers[0].second.body), "first");
    EXPECT_EQ(seen->answers[1].first.path, utf8("/two"));
}

// On real time with the shortest limit: the peer's silence passes on the clock as it runs.
TEST_F(webClientTest, timesOutASilentPeer) {
    globalConfig.setOption("autodumpsourcetime", "1");
    // Only the first request meets silence. The one sent after the time-out gets the default
    // answer, hence two requests in the end.
    directory.script(directoryDouble::silent());
    start();
    client->queueRequest(get("/p"));
    onlyAnswer();
    EXPECT_TRUE(log.has(retryLine(" Timeout waiting for data"))) << log.dump();
    EXPECT_EQ(directory.requests().size(), 2u);
}

TEST_F(webClientTest, sleepsAMinuteAfterAFailure) {
    // A wide send limit: the clock is moved on by whole minutes, which a send under way must
    // not take for silence.
    globalConfig.setOption("autodumpsourcetime", "100000");
    // With the clock frozen, the pause can pass only through advance(), however slowly the test
    // runs.
    clock.freeze();
    directory.script(directoryDouble::answer(httpAnswer(500, "Bad", "")));
    start(60);
    client->queueRequest(get("/p"));
    const std::string line = sleepLine(prefix + " Request [" + url("/p") +
                                       "] generated unknown HTTP response code (500) Bad");
    // The failure must have been handled before the clock moves, or the pause would be counted
    // from the later time.
    ASSERT_TRUE(log.waitFor(line)) << log.dump();
    clock.advance(59);
    // Wakes the network thread so that it looks at the changed clock.
    thread.nudge();
    // After 59 of the 60 seconds nothing may be sent. This wait is in real time, so that a request
    // sent too early has a chance to show. One more second completes the pause.
    EXPECT_FALSE(directory.waitForRequests(2, std::chrono::milliseconds(200)));
    clock.advance(1);
    thread.nudge();
    onlyAnswer();
    EXPECT_EQ(directory.requests().size(), 2u);
}

TEST_F(webClientTest, sleepsAfterARefusedConnect) {
    loopbackListener closedPort(false);
    start(60);
    webClient::request r = get("/p");
    r.port = closedPort.port;
    client->queueRequest(r);
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : log.lines()) {
            // The text of a failed connect comes from the system and differs between platforms, so
            // only the frame is compared: the doubled prefix at the start and the 25 characters of
            // the ending. The length check keeps l.size() - 25 from wrapping below zero on short
            // lines.
            if (l.rfind("E " + prefix + " " + prefix + " ", 0) == 0 && l.size() > 30 &&
                l.compare(l.size() - 25, 25, " Restarting in one minute") == 0) {
                return true;
            }
        }
        return false;
    })) << log.dump();
    // A refused connect does not drop the request; it stays queued through the pause.
    EXPECT_EQ(client->queueSize(), 1u);
}

} // namespace
