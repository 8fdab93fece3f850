// The framework's client against scripted peers on 127.0.0.1: the request text on the wire,
// kept and replaced connections, interim and bodiless answers, hostile answers failing within
// the time limit, retries, and the blocking calls.
#include "httpframework/httpClient_Connection.h"
#include "httpframework/httpClient_Request.h"
#include "httpframework/httpClient_Runner.h"

#include "frameworkTestKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using frameworkTest::readRequest;
using frameworkTest::scriptedPeer;

// Plays both ends of a connection: a scripted peer on its own thread writes raw HTTP bytes, and
// the test checks what the client reports. Queued requests report through callbacks into a
// collector, and the test waits for the outcomes there before it reads them. Blocking calls return
// the answer directly and throw when they fail. A peer serves one connection at a time, so its
// accepted count tells whether the client kept its socket or opened another. A handler that
// records into its own peer reaches it through a pointer, which must be set before the first
// request is queued.
typedef refPtr<httpClient_Runner::connection_t> connectionRef;

// Collects what the callbacks of one or more requests report.
struct collector {
    // Guards the three vectors below, which the callbacks fill while the test thread waits or
    // counts.
    std::mutex lock;
    // Signalled for a response or an error only. A status text wakes nobody, because
    // waitForOutcomes does not count statuses.
    std::condition_variable changed;
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
    std::vector<refPtr<httpClient_RequestResponseEntry>> responses;

    // The callbacks are static so that they can be passed as plain function pointers. The
    // collector itself travels as the untyped last argument, which must therefore be a collector.
    static void onResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> e,
                           void* self) {
        auto* c = static_cast<collector*>(self);
        std::lock_guard<std::mutex> guard(c->lock);
        c->responses.push_back(e);
        c->changed.notify_all();
    }
    static void onError(refPtr<httpClient_Request>, std::string const& text, void* self) {
        auto* c = static_cast<collector*>(self);
        std::lock_guard<std::mutex> guard(c->lock);
        // Holds final failures only. The failure of an attempt that is tried again arrives as a
        // status text instead.
        c->errors.push_back(text);
        c->changed.notify_all();
    }
    static void onStatus(refPtr<httpClient_Request>, std::string const& text, void* self) {
        auto* c = static_cast<collector*>(self);
        std::lock_guard<std::mutex> guard(c->lock);
        c->statuses.push_back(text);
    }

    // Passes this collector as the callbacks' user pointer, so it has to stay alive until the
    // request has ended.
    void queue(connectionRef const& c, refPtr<httpClient_Request> const& r) {
        c->queueRequest(r, &onResponse, &onError, &onStatus, this);
    }
    // Waits until that many requests have ended (response or error).
    bool waitForOutcomes(size_t n, std::chrono::milliseconds timeout = 10000ms) {
        // The count runs from the collector's creation, not from the call: after waiting for 1,
        // the wait for a second request asks for 2. Outcomes that came before the call count too,
        // since the predicate is tested under the lock first. Returns false when the time runs
        // out.
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout,
                                [&] { return responses.size() + errors.size() >= n; });
    }
    // Exact matches only. It takes the lock because status texts are appended from the callbacks.
    size_t count(std::string const& status) {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<size_t>(std::count(statuses.begin(), statuses.end(), status));
    }
};

// Only builds the request; the caller still sets body, headers and limits before it queues or runs
// it.
refPtr<httpClient_Request> requestTo(int port, std::string const& path,
                                     std::string const& method = "GET") {
    return refPtr<httpClient_Request>(new httpClient_Request("127.0.0.1", port, method, path));
}

// Answers every request of a connection with the same text until the client closes.
scriptedPeer::handler_t answerEach(scriptedPeer*& self, std::string answer) {
    // Captures the caller's pointer by reference, since the peer it will point to is constructed
    // from this very handler. It is read only once a request has arrived, so it may still be null
    // while the peer is being constructed. The answer is captured by value and outlives the call.
    // An empty request ends the loop: the client closed, or sent nothing for five seconds.
    return [&self, answer](int fd, int) {
        for (std::string request = readRequest(fd); !request.empty(); request = readRequest(fd)) {
            self->record(request);
            kxtest::sendAll(fd, answer);
        }
    };
}

TEST(httpClient, sendsOneComputedLengthAndKeepsTheConnectionForTheNextRequest) {
    scriptedPeer* peerRef = nullptr;
    scriptedPeer peer([&](int fd, int) {
        // Both requests are read from the same fd. A client that opened a second socket would
        // leave the second read here waiting and raise the accepted count to 2.
        peerRef->record(readRequest(fd));
        kxtest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        peerRef->record(readRequest(fd));
        // Mixes spellings the client has to accept: a lower-case header name, a capitalised
        // coding, a chunk extension to be ignored, and a trailer that must end up among the
        // headers.
        kxtest::sendAll(fd, "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n"
                            "5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n");
        // Keeps the socket open after the second answer, for up to two seconds, so that the peer
        // does not close it at once.
        readRequest(fd, 2000ms);
    });
    peerRef = &peer;
    httpClient_Runner runner;
    connectionRef c = runner.createConnection({"127.0.0.1", peer.port});
    collector results;

    auto post = requestTo(peer.port, "/p a?q=1%20&r=/x", "POST");
    post->body = "abc";
    post->headers["X-Mine"] = "1";
    // Both framing headers set by the caller must be dropped, whatever their case. The client
    // computes the length from the body, here 3 for "abc", and sends it once.
    post->headers["content-length"] = "999";
    post->headers["Transfer-Encoding"] = "chunked";
    results.queue(c, post);
    results.queue(c, requestTo(peer.port, "/second"));
    ASSERT_TRUE(results.waitForOutcomes(2));

    auto const requests = peer.recorded();
    ASSERT_EQ(requests.size(), 2u);
    // The host carries a port other than 80; a GET without a body carries no length.
    std::string const host = "Host: 127.0.0.1:" + std::to_string(peer.port) + "\r\n";
    // Compares the whole text, so header order counts and a leftover 999 or Transfer-Encoding
    // would show. The blank in the path becomes %20, while the %20 already in the query stays and
    // is not escaped twice.
    EXPECT_EQ(requests[0], "POST /p%20a?q=1%20&r=/x HTTP/1.1\r\nAccept: */*\r\n" + host +
                               "X-Mine: 1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(requests[1], "GET /second HTTP/1.1\r\nAccept: */*\r\n" + host + "\r\n");
    EXPECT_EQ(peer.accepted(), 1);
    // One "Connecting" for two requests confirms from the client's side what the accepted count
    // says from the peer's.
    EXPECT_EQ(results.count("Connecting"), 1u);
    ASSERT_EQ(results.responses.size(), 2u);
    EXPECT_EQ(results.responses[0]->getBody(), "ok");
    EXPECT_EQ(results.responses[1]->getBody(), "hello");
    EXPECT_EQ(results.responses[1]->getHeaders().at("X-Trailer"), "t");
    EXPECT_TRUE(results.errors.empty());
}

struct reuseRow {
    char const* answer;
    // 1 means the socket was kept for the second request, 2 that it was replaced.
    int connections; // for two requests
};

// Covers the defaults of both versions: 1.1 keeps the socket unless a close token appears, even as
// one item of a list, and 1.0 drops it unless Keep-Alive is given.
TEST(httpClient, closeTokensInAnyCaseAndOldVersionsReplaceTheSocket) {
    reuseRow const rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nconnection: CLOSE\r\nContent-Length: 0\r\n\r\n", 2},
        {"HTTP/1.1 200 OK\r\nConnection: te, close\r\nContent-Length: 0\r\n\r\n", 2},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 2},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", 1},
    };
    for (auto const& row : rows) {
        scriptedPeer* self = nullptr;
        // This handler does not close after an answer, so the client has to act on the header
        // itself. The second connection is accepted only after the handler of the first has
        // returned, which normally means that the client closed its end.
        scriptedPeer peer(answerEach(self, row.answer));
        self = &peer;
        httpClient_Runner runner;
        connectionRef c = runner.createConnection({"127.0.0.1", peer.port});
        collector results;
        results.queue(c, requestTo(peer.port, "/1"));
        results.queue(c, requestTo(peer.port, "/2"));
        ASSERT_TRUE(results.waitForOutcomes(2)) << row.answer;
        EXPECT_EQ(results.responses.size(), 2u) << row.answer;
        EXPECT_EQ(peer.accepted(), row.connections) << row.answer;
    }
}

struct staleRow {
    char const* method;
    bool retried; // on a fresh socket, after the kept one was found closed
};

// PUT and DELETE are grouped with POST here: after the kept socket fails, they end with an error
// and are not sent a second time.
TEST(httpClient, onlyIdempotentRequestsAreSentAgainWhenAKeptSocketWasClosed) {
    staleRow const rows[] = {{"GET", true},   {"HEAD", true}, {"OPTIONS", true},
                             {"POST", false}, {"PUT", false}, {"DELETE", false}};
    for (auto const& row : rows) {
        scriptedPeer* self = nullptr;
        scriptedPeer peer([&](int fd, int index) {
            // Only the first request of each connection is recorded. The one read further down and
            // dropped leaves no trace, and the checks on the count of "/2" rely on that.
            self->record(readRequest(fd));
            kxtest::sendAll(fd,
                            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(index));
            // The first connection takes the next request and ends without answering, although
            // its answer did not say so.
            readRequest(fd, 2000ms);
        });
        self = &peer;
        httpClient_Runner runner;
        connectionRef c = runner.createConnection({"127.0.0.1", peer.port});
        collector results;
        results.queue(c, requestTo(peer.port, "/1"));
        // The first request must have ended before the second is queued, so that the second finds
        // a kept socket.
        ASSERT_TRUE(results.waitForOutcomes(1)) << row.method;
        results.queue(c, requestTo(peer.port, "/2", row.method));
        ASSERT_TRUE(results.waitForOutcomes(2)) << row.method;
        auto const recorded = peer.recorded();
        auto const second =
            std::count_if(recorded.begin(), recorded.end(), [&](std::string const& r) {
                // A prefix test: rfind from position 0 can match only at the start, for example
                // "HEAD /2".
                return r.rfind(std::string(row.method) + " /2", 0) == 0;
            });
        if (row.retried) {
            EXPECT_TRUE(results.errors.empty()) << row.method;
            ASSERT_EQ(results.responses.size(), 2u) << row.method;
            EXPECT_EQ(peer.accepted(), 2) << row.method;
            // The lost attempt was not recorded, so the 1 is the repeat that arrived first on the
            // second connection.
            EXPECT_EQ(second, 1) << row.method;
            // The failed attempt is reported like any attempt that is tried again.
            std::lock_guard<std::mutex> guard(results.lock);
            // Leaves out the progress texts; what remains is the failure text of the one attempt
            // that was repeated.
            EXPECT_EQ(std::count_if(results.statuses.begin(), results.statuses.end(),
                                    [](std::string const& text) {
                                        return text != "Connecting" &&
                                               text.rfind("Sending", 0) != 0 &&
                                               text.rfind("Reading", 0) != 0;
                                    }),
                      1)
                << row.method;
        } else {
            ASSERT_EQ(results.errors.size(), 1u) << row.method;
            EXPECT_EQ(results.responses.size(), 1u) << row.method;
            EXPECT_EQ(peer.accepted(), 1) << row.method;
            EXPECT_EQ(second, 0) << row.method; // it reached the closed connection only
        }
    }
}

// No peer is needed: queueRequest throws in the calling thread, so the port is only a number that
// has to match the connection's.
TEST(httpClient, requestHeadersThatWouldSplitTheRequestAreRefusedWhenQueued) {
    httpClient_Runner runner;
    connectionRef c = runner.createConnection({"127.0.0.1", 9});
    std::string const signature = "refPtr<httpClient_Request> "
                                  "httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";
    // The value is a std::string because one row carries a NUL: std::string("1\0", 2) keeps both
    // bytes, where a plain literal would end after the "1".
    struct row {
        char const* name;
        std::string value;
        char const* error;
    } const rows[] = {
        {"X-A", "1\r\nX-Injected: 2", " - Request header holds CR, LF or NUL"},
        {"X-A", "1\nX: 2", " - Request header holds CR, LF or NUL"},
        {"X-A", std::string("1\0", 2), " - Request header holds CR, LF or NUL"},
        {"X-A\r\nX-B", "1", " - Request header holds CR, LF or NUL"},
        {"host", "elsewhere", " - Request holds a second Host header"},
        {"X A", "1", " - Request header name is not a token"},
        {"X:A", "1", " - Request header name is not a token"},
        {"", "1", " - Request header name is not a token"},
    };
    // The lower-case "host" row shows that the check for a second Host header ignores case.
    // ADD_FAILURE does not leave the loop, so one accepted row does not hide the others.
    for (auto const& r : rows) {
        auto request = requestTo(9, "/");
        request->headers[r.name] = r.value;
        try {
            c->queueRequest(request);
            ADD_FAILURE() << r.name << " queued";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), signature + r.error) << r.name;
        }
    }
    // The method opens the request line, so a blank or a line end in it would shift or split that
    // line. An empty method is refused with the same text.
    for (char const* method : {"", "G T", "GET\r\n", "(GET)"}) {
        try {
            c->queueRequest(requestTo(9, "/", method));
            ADD_FAILURE() << method << " queued";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), signature + " - Request method is not a token")
                << method;
        }
    }
}

struct unaskedRow {
    char const* name;
    // What the first connection sends after its answer, at once or while the client is idle.
    char const* extra;
    // False puts the extra bytes in the same send as the answer; true sends them about 50 ms
    // later, when the client has had time to finish with the answer.
    bool later;
};

TEST(httpClient, bytesNobodyAskedForAreNeverTakenAsTheNextAnswer) {
    unaskedRow const rows[] = {
        {"behind the answer", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil", false},
        {"while idle", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil", true},
        {"a close while idle", "", true},
    };
    for (auto const& row : rows) {
        // Declared before the peer, so it still exists while the peer's destructor waits for the
        // handler thread that writes it.
        std::atomic<bool> extraSent{false};
        scriptedPeer peer([&](int fd, int index) {
            readRequest(fd);
            // Every connection after the first is well behaved and answers "good".
            if (index > 0) {
                kxtest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood");
                readRequest(fd, 2000ms);
                return;
            }
            std::string const answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            kxtest::sendAll(fd, row.later ? answer : answer + row.extra);
            if (row.later) {
                std::this_thread::sleep_for(50ms);
                kxtest::sendAll(fd, row.extra);
            }
            extraSent = true;
            // A request that still comes on this connection gets an answer of its own.
            if (*row.extra != '\0' && !readRequest(fd, 2000ms).empty())
                kxtest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
        });
        httpClient_Runner runner;
        connectionRef c = runner.createConnection({"127.0.0.1", peer.port});
        collector results;
        results.queue(c, requestTo(peer.port, "/1"));
        ASSERT_TRUE(results.waitForOutcomes(1)) << row.name;
        // Waits up to five seconds (500 times 10 ms) until the stray bytes are sent. Queued
        // earlier, the second request could overtake them and the row would test nothing.
        for (int i = 0; i < 500 && !extraSent; ++i)
            std::this_thread::sleep_for(10ms);
        results.queue(c, requestTo(peer.port, "/2"));
        ASSERT_TRUE(results.waitForOutcomes(2)) << row.name;
        ASSERT_EQ(results.responses.size(), 2u) << row.name;
        // The body names the path taken: "evil" would be the stray bytes, "late" an answer on the
        // old socket, and "good" can come only from a new connection.
        EXPECT_EQ(results.responses[1]->getBody(), "good") << row.name;
        EXPECT_EQ(peer.accepted(), 2) << row.name;
    }
}

struct bodilessRow {
    char const* method;
    char const* answer;
    int status;
    char const* body;
};

TEST(httpClient, interimAnswersAreSkippedAndBodilessAnswersEndAtTheirHead) {
    bodilessRow const rows[] = {
        {"GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200,
         "hi"},
        {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, ""},
        {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304, ""},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, ""},
    };
    for (auto const& row : rows) {
        scriptedPeer* self = nullptr;
        scriptedPeer peer(answerEach(self, row.answer));
        self = &peer;
        auto request = requestTo(peer.port, "/", row.method);
        // Shorter than the five seconds the peer waits for another request. A client that waited
        // for the five body bytes announced with the 204, the 304 or the HEAD answer would run
        // into this limit and throw.
        request->timeout = 3000;
        httpClient_Runner runner;
        refPtr<httpClient_RequestResponseEntry> entry;
        request->syncRequest(entry, &runner);
        EXPECT_EQ(entry->getStatusCode(), row.status) << row.answer;
        EXPECT_EQ(entry->getBody(), row.body) << row.answer;
    }
}

struct hostileRow {
    char const* name;
    std::string answer;
    // False keeps the socket open after the answer, so the failure has to come from the bytes or
    // the time limit and not from the end of the stream.
    bool thenClose;
    // The whole text of the exception, compared exactly.
    std::string error;
};

TEST(httpClient, hostileAnswersFailWithinTheTimeLimit) {
    // Read the rows against a body limit of 10. The chunks of 8 and 8 fail at the second size
    // line, as 16 exceeds 10 before its data is sent. The size ffffffffff is 2^40 - 1, more than
    // 32 bits hold, and still counts as too large, not as badly formed. The NUL row passes its
    // length because the literal would otherwise end at the NUL: 17 + 8 + 19 + 2 = 46 bytes.
    hostileRow const rows[] = {
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", true,
         "Premature end of stream"},
        // A chunked body past the limit fails as a body of known length does.
        {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\n",
         false, "Response body too large"},
        {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-2\r\n",
         false, "Badly formed server response. Bad chunk size"},
        {"chunks past the body limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n", false,
         "Response body too large"},
        {"one-byte chunks with long extensions",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [] {
                 std::string chunks;
                 // Ten one-byte chunks just fill the limit of 10 and the eleventh passes it. The
                 // 88,000 bytes of extensions must not cause a different error first.
                 for (int i = 0; i < 11; ++i)
                     chunks += "1;" + std::string(8000, 'e') + "\r\nx\r\n";
                 return chunks;
             }(),
         false, "Response body too large"},
        {"endless interim answers",
         [] {
             std::string interims;
             // Each interim head has only 54 bytes, but 3000 of them make 162,000. The size limit
             // therefore has to add up over all heads before the final answer.
             for (int i = 0; i < 3000; ++i)
                 interims += "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(20, 'p') + "\r\n\r\n";
             return interims;
         }(),
         false, "Server response head too large"},
        {"head past its bytes",
         "HTTP/1.1 200 OK\r\n" +
             [] {
                 std::string lines;
                 // Twenty lines of 4010 bytes make 80,200. Each line is short enough and they are
                 // few, so only the total can be what fails.
                 for (int i = 0; i < 20; ++i)
                     lines += "X-Long: " + std::string(4000, 'v') + "\r\n";
                 return lines;
             }(),
         false, "Server response head too large"},
        {"endless header lines",
         "HTTP/1.1 200 OK\r\n" +
             [] {
                 std::string lines;
                 // About 13 KB in all, far less than the oversized head above, so it is the number
                 // of lines that trips.
                 for (int i = 0; i < 1001; ++i)
                     lines += "X-Line: " + std::to_string(i) + "\r\n";
                 return lines;
             }(),
         false, "Too many header lines in server response"},
        {"endless line", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'), false,
         "Server response header line too long"},
        {"silent", "", false, "Timeout"},
        {"no reason blank", "HTTP/1.1 200\r\n\r\n", false, "Badly formed server response"},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, "Badly formed server response"},
        {"status past int", "HTTP/1.1 99999999999 OK\r\nContent-Length: 0\r\n\r\n", false,
         "Badly formed server response"},
        {"other protocol", "ICY 200 OK\r\n\r\n", false, "Badly formed server response"},
        {"version 2", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", false,
         "Badly formed server response"},
        {"CR in a header value", "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 0\r\n\r\n", false,
         "Badly formed server response"},
        {"NUL in a header value",
         std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 0\r\n\r\n", 46), false,
         "Badly formed server response"},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", false,
         "Badly formed server response"},
        {"length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false,
         "Response body too large"},
        {"coding list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
         "Unsupported transfer encoding (gzip, chunked)"},
        {"closed before the status line ends", "HTTP/1.1 200", true, "Premature end of stream"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 3\r\n\r\nabc",
         true, "Badly formed server response. Two different content lengths"},
        {"length and coding",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1\r\na\r\n0\r\n\r\n",
         true, "Badly formed server response. Both a content length and a transfer coding"},
    };
    for (auto const& row : rows) {
        scriptedPeer peer([&](int fd, int) {
            readRequest(fd);
            kxtest::sendAll(fd, row.answer);
            // Waits for the client to hang up, for at most five seconds.
            if (!row.thenClose)
                kxtest::readUntilClosed(fd, 5000ms);
        });
        auto request = requestTo(peer.port, "/");
        request->timeout = 500;
        // Small enough that a few bytes cross it; the row with a length of 11 is just one past it.
        request->maxBodyBytes = 10;
        auto const started = std::chrono::steady_clock::now();
        try {
            std::string body;
            request->syncRequest(body);
            ADD_FAILURE() << row.name << ": no failure";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), row.error) << row.name;
        }
        // The bound lies below the five seconds for which the peer holds the socket, so a client
        // that ended only because the peer gave up would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << row.name;
    }
}

// The peak resident size of the process since the last reset, in KiB.
long peakResidentKiB() {
    // Skips the six characters of "VmHWM:"; atol then passes over the blanks and stops before the
    // unit. Without such a line the result is 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

TEST(httpClient, aStreamOfTinyChunksKeepsTheClientsBufferSmall) {
    // 32 KiB of body in one-byte chunks, each behind 4000 bytes of extension: 128 MiB on the
    // wire, which a buffer that keeps what it consumed would hold whole.
    scriptedPeer peer([](int fd, int) {
        readRequest(fd);
        kxtest::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string const chunk = "1;" + std::string(4000, 'e') + "\r\nx\r\n";
        std::string batch;
        // A chunk takes 4007 bytes, so a batch is 256,448 bytes with 64 bytes of body. 512 batches
        // give 64 * 512 = 32768 body bytes, exactly the limit set below, which must still be
        // accepted.
        for (int i = 0; i < 64; ++i)
            batch += chunk;
        // The work is done in the condition; the loop stops early when a send fails, for instance
        // because the client has gone.
        for (int i = 0; i < 512 && kxtest::sendAll(fd, batch); ++i) {
        }
        kxtest::sendAll(fd, "0\r\n\r\n");
        readRequest(fd, 2000ms);
    });
    auto request = requestTo(peer.port, "/");
    request->maxBodyBytes = 32768;
    request->timeout = 120000;
    // The temporary stream is closed at the end of this statement, which flushes the write, so the
    // peak is reset before the next line reads it.
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts from here
    long const before = peakResidentKiB();
    std::string body;
    request->syncRequest(body);
    EXPECT_EQ(body, std::string(32768, 'x'));
    // The peer runs in the same process, so its batch counts as well. 32 MiB leaves room for that
    // but is far below the size of the whole stream.
    EXPECT_LT(peakResidentKiB() - before, 32 * 1024);
}

TEST(httpClient, failedAttemptsAreRetriedAndReportedUntilTheLimit) {
    kxtest::loopbackListener closedPort(false);
    httpClient_Runner runner;
    connectionRef c = runner.createConnection({"127.0.0.1", closedPort.port});
    collector results;
    auto request = requestTo(closedPort.port, "/");
    // Three attempts in all: "Connecting" appears three times, the first two failures arrive as
    // status texts, and the third ends the request through onError with the same text.
    request->maxErrors = 3;
    results.queue(c, request);
    ASSERT_TRUE(results.waitForOutcomes(1));
    ASSERT_EQ(results.errors.size(), 1u);
    std::string const failure = results.errors[0];
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(results.count("Connecting"), 3u);
    EXPECT_EQ(results.count(failure), 2u);
}

std::atomic<bool> abortNow{false};

// Ignores both arguments and reads the global flag, which is atomic because the test thread sets
// it while the request is running.
bool continueUntilAborted(refPtr<httpClient_Request>, void*) {
    return !abortNow;
}

TEST(httpClient, anAbortTestEndsARequestWaitingOnAQuietSocket) {
    scriptedPeer peer([&](int fd, int) { kxtest::readUntilClosed(fd, 5000ms); });
    httpClient_Runner runner;
    connectionRef c = runner.createConnection({"127.0.0.1", peer.port});
    collector results;
    auto request = requestTo(peer.port, "/");
    // Without a time limit, the abort test is what has to end the request, as the peer never
    // answers.
    request->timeout = 0;
    // Queued directly because the collector's own queue passes no abort test.
    c->queueRequest(request, &collector::onResponse, &collector::onError, &collector::onStatus,
                    &continueUntilAborted, &results);
    for (int i = 0; i < 500 && peer.accepted() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // Accepting comes before the request is read, so this gives the client time to send it and
    // start waiting for the answer.
    std::this_thread::sleep_for(100ms);
    abortNow = true;
    // Less than the five seconds after which the peer would close, so a pass cannot come from the
    // peer's side.
    ASSERT_TRUE(results.waitForOutcomes(1, 3000ms));
    ASSERT_EQ(results.errors.size(), 1u);
    EXPECT_EQ(results.errors[0], "User abort");
    // The flag is global and would otherwise abort the request at once if the test ran again in
    // the same process.
    abortNow = false;
}

TEST(httpClient, aBlockingCallEndsWhenItsRunnerIsDestroyed) {
    scriptedPeer peer([&](int fd, int) { kxtest::readUntilClosed(fd, 5000ms); });
    // Held by pointer so that the runner can be destroyed in the middle of the test, while the
    // request is still waiting.
    auto runner = std::make_unique<httpClient_Runner>();
    connectionRef c = runner->createConnection({"127.0.0.1", peer.port});
    auto request = requestTo(peer.port, "/");
    request->timeout = 0; // no limit of its own
    std::string error;
    std::thread caller([&] {
        try {
            std::string body;
            // Runs on a connection of the runner under test, which ties the blocked call to that
            // runner's life.
            request->syncRequest(body, static_cast<httpClient_Connection*>(c.get()));
        } catch (std::runtime_error const& e) {
            error = e.what();
        }
    });
    // The runner may go only after the peer has accepted, so that the call is really under way
    // when it is destroyed.
    for (int i = 0; i < 500 && peer.accepted() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    runner.reset();
    // The join comes before the check because the caller's thread writes the error text without a
    // lock.
    caller.join();
    EXPECT_EQ(error, "Connection destroyed");
}

TEST(httpClient, blockingCallsRefuseWhatTheyCannotRequest) {
    auto expectError = [](std::string const& url, std::string const& text) {
        try {
            int status = 0;
            std::string body;
            httpClient_getURL(url, status, body);
            ADD_FAILURE() << url;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), text) << url;
        }
    };
    expectError("HTTP://127.0.0.1/", "Not an http url");
    expectError("ftp://127.0.0.1/", "Not an http url");
    expectError("http://:8000/x", "Address is blank");

    httpClient_Runner runner;
    connectionRef c = runner.createConnection({"127.0.0.1", 9});
    try {
        // The port agrees and only the host differs, which is enough for a refusal: a connection
        // takes requests for its own endpoint only.
        c->queueRequest(refPtr<httpClient_Request>(new httpClient_Request("127.0.0.2", 9, "/")));
        ADD_FAILURE() << "host mismatch queued";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<"
                  "httpClient_Request>) - IP host in request does not match connection object");
    }
    try {
        runner.removeConnection(connectionRef(new httpClient_Runner::connection_t(
            httpClient_Connection::connectionDescriptor("127.0.0.1", 9))));
        ADD_FAILURE() << "removed a connection never added";
    } catch (std::logic_error const& e) {
        EXPECT_NE(std::string(e.what()).find("Connection for 127.0.0.1:9 does not exist"),
                  std::string::npos);
    }
}

TEST(httpClient, getURLRequestsThePathAndQueryOnTheGivenPort) {
    scriptedPeer* self = nullptr;
    scriptedPeer peer(answerEach(self, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"));
    self = &peer;
    int status = 0;
    std::string body;
    // A url without a path asks for "/". The 404 comes back as a status with its body and does not
    // throw.
    httpClient_getURL("http://127.0.0.1:" + std::to_string(peer.port), status, body);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "nope");
    httpClient_getURL("http://127.0.0.1:" + std::to_string(peer.port) + "/a/b?x=%41&y", status,
                      body);
    // An empty path given to the request itself becomes "/" as well, not only one left out of a
    // url.
    requestTo(peer.port, "")->syncRequest(body);
    auto const requests = peer.recorded();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].substr(0, requests[2].find("\r\n")), "GET / HTTP/1.1");
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET / HTTP/1.1");
    // The query goes out as written: %41 is not decoded to "A".
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /a/b?x=%41&y HTTP/1.1");
}

} // namespace
