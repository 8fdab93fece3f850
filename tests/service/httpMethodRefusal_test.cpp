// The answer to an HTTP method other than GET, over loopback sockets on the test thread: what
// the peer reads for each method, the log line of a source method, and that the whole head is
// read before the answer.
#include "service/httpMethodRefusal.h"

#include "config/config.h"
#include "service/runner/serviceClock.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Drives httpMethodRefusal over a connected socket pair and compares what the peer reads with one
// of two fixed answers. SOURCE and PUT get the 501 and one error line in the log, the other
// methods tried get the 405. The order matters: the object is driven once with nothing sent, then
// the peer sends a head, and only then may the object finish.
const std::string answer405 = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nConnection: "
                              "close\r\nContent-Length: 0\r\n\r\n";
// The body is 59 bytes with no line end after it, which is what Content-Length says; a new wording
// needs a new number.
const std::string answer501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain\r\nConnection: close\r\n"
    "Content-Length: 59\r\n\r\nHTTP source protocol is not supported; use the ICY protocol";

// Holds both ends of one refusal. The pair is declared before the object, so the object is
// destroyed first.
class refusal {
public:
    explicit refusal(const std::string& method) {
        kxtest::makeNonBlocking(pair.server);
        // Kept in a member because the log prefix is still needed after a test has closed the
        // client socket.
        port = kxtest::boundPortOf(pair.client);
        object = std::make_unique<httpMethodRefusal>(pair.server, "127.0.0.1", port, method,
                                                     serviceSteadyNow());
        // The descriptor now belongs to the refusal object, so the pair must no longer refer to
        // it.
        pair.server = -1;
    }
    void peerSends(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a
        // SIGPIPE that ends the test program.
        ASSERT_EQ(::send(pair.client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    std::string prefix() const { return "[SRC 127.0.0.1:" + std::to_string(port) + "]"; }

    kxtest::connectedPair pair;
    int port = 0;
    std::unique_ptr<httpMethodRefusal> object;
};

TEST(httpMethodRefusal, answersEachMethodAfterItsHeadAndCloses) {
    const struct {
        const char* method;
        std::string head; // after the request line
        std::string answer;
        bool sourceLogLine;
    } rows[] = {
        // libshout's TLS probe: any answer but 101 and it goes on in the clear.
        {"OPTIONS",
         "Host: 127.0.0.1:8000\r\nUser-Agent: libshout/2.4.6\r\nConnection: Upgrade\r\n"
         "Upgrade: TLS/1.0, HTTP/1.1\r\n\r\n",
         answer405, false},
        {"SOURCE",
         "Host: 127.0.0.1:8000\r\nAuthorization: Basic c291cmNlOnB3\r\nContent-Type: "
         "audio/mpeg\r\n\r\n",
         answer501, true},
        {"PUT", "Host: x\r\nExpect: 100-continue\r\n\r\n", answer501, true},
        {"POST", "\r\n", answer405, false},
        {"HEAD", "Host: x\n\n", answer405, false},
    };
    for (const auto& row : rows) {
        kxtest::logCapture log;
        refusal r(row.method);
        EXPECT_FALSE(kxtest::drive(*r.object, 2, 5).done) << "answered before the head ended";
        r.peerSends(row.head);
        const auto outcome = kxtest::drive(*r.object);
        ASSERT_TRUE(outcome.done) << row.method << ": " << outcome.error;
        // The object goes before the peer reads, so the comparison covers everything it sent.
        r.object.reset();
        EXPECT_EQ(kxtest::readAvailable(r.pair.client), row.answer) << row.method;
        log.stop();
        EXPECT_EQ(log.count('E', r.prefix() + " HTTP source protocol is not supported; use the ICY "
                                              "protocol"),
                  row.sourceLogLine ? 1u : 0u)
            << row.method;
    }
}

TEST(httpMethodRefusal, aHeadOfTooManyLinesIsAnsweredAtTheLimit) {
    kxtest::loadConfigLines({"maxheaderlinecount=3"});
    refusal r("OPTIONS");
    // Four lines against a limit of three, and no blank line: the answer can only come from the
    // limit, not from the end of the head.
    r.peerSends("a: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n");
    ASSERT_TRUE(kxtest::drive(*r.object).done);
    r.object.reset();
    EXPECT_EQ(kxtest::readAvailable(r.pair.client), answer405);
    globalConfig.clearAll();
}

TEST(httpMethodRefusal, aPeerThatLeavesMidHeadGetsNoAnswer) {
    refusal r("SOURCE");
    r.peerSends("Host: x\r\n");
    kxtest::closeIfOpen(r.pair.client);
    const auto outcome = kxtest::drive(*r.object);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, r.prefix() + " Remote socket closed while waiting for data");
}

} // namespace
