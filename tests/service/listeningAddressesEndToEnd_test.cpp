// The real binary's listening servers for the srcip / dstip cases: only one of the two given
// (sources on the one address, listeners and pages on every address, or the other way round),
// and two different addresses. A v1 test encoder feeds stream 1 and raw listeners ask for it on
// 127.0.0.1 and 127.0.0.2; a port side without listeners closes a stream request unanswered.
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string ok2 = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string headers = "icy-name:Addresses\r\nicy-pub:0\r\nicy-br:128\r\n"
                            "content-type:audio/mpeg\r\n\r\n";
const std::string streamRequest = "GET /stream/1 HTTP/1.0\r\nIcy-MetaData: 0\r\n\r\n";

struct addresses_t {
    const char* srcip;
    const char* dstip;
    const char* sourceAddress;     // where the encoder connects (portbase + 1)
    const char* listenerAddress;   // where a listener is served (portbase)
    const char* sourceOnlyAddress; // where portbase takes no listener
};

void PrintTo(const addresses_t& a, std::ostream* out) {
    *out << "srcip=" << a.srcip << " dstip=" << a.dstip;
}

class listeningAddresses : public kxtest::serverBinaryTest,
                           public ::testing::WithParamInterface<addresses_t> {
protected:
    // The listener's head once the source is attached (a 401 until then).
    std::string headOnceFed(const std::string& address) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string head;
        while (std::chrono::steady_clock::now() < deadline) {
            listener = std::make_unique<kxtest::rawListener>(port, streamRequest, address, address);
            head = listener->head();
            if (head.rfind("ICY 200 OK", 0) == 0) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return head;
    }

    int port = 0;
    std::unique_ptr<kxtest::rawListener> listener;
};

TEST_P(listeningAddresses, serveSourcesAndListenersOnTheirAddresses) {
    const addresses_t& a = GetParam();
    kxtest::serverProcess server(
        {std::string("srcip=") + a.srcip, std::string("dstip=") + a.dstip});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    port = server.portBase();
    ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(port + 1))) << server.output();

    kxtest::testEncoder encoder(port + 1, a.sourceAddress);
    ASSERT_EQ(encoder.login("sourcepass"), ok2) << server.output() << server.errors();
    ASSERT_TRUE(encoder.sendHeaders(headers));
    encoder.startAudio(kxtest::randomBytes(200000), 16000, 32000);

    ASSERT_EQ(headOnceFed(a.listenerAddress).rfind("ICY 200 OK", 0), 0u) << server.output();
    EXPECT_EQ(listener->body(4096).size(), 4096u) << "the listener gets the audio";

    kxtest::rawListener refused(port, streamRequest, a.sourceOnlyAddress, a.sourceOnlyAddress);
    EXPECT_EQ(refused.untilClosed(), "") << "no listener protocol on this side of the port";
    kxtest::rawListener page(port, "GET /index.html?sid=1 HTTP/1.0\r\n\r\n", a.sourceOnlyAddress,
                             a.sourceOnlyAddress);
    EXPECT_EQ(page.head().rfind("HTTP/1.1 200 OK", 0), 0u) << "pages are served on both sides";
    EXPECT_EQ(server.errors().find("Could not bind"), std::string::npos) << server.errors();
}

INSTANTIATE_TEST_SUITE_P(
    table, listeningAddresses,
    ::testing::Values(addresses_t{"127.0.0.1", "", "127.0.0.1", "127.0.0.2", "127.0.0.1"},
                      addresses_t{"", "127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"},
                      addresses_t{"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2",
                                  "127.0.0.1"}));

} // namespace
