// Socket wrappers on real sockets over 127.0.0.1 with ephemeral ports.
#include "foundation/socketOps.h"

#include "support/loopbackSockets.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>

namespace {

using namespace socketOps;

// Runs the socket wrappers against the kernel, mostly in two forms: a plain one that returns a
// failure value and a THROW one that turns the failure into a std::runtime_error. thrownText
// captures the message of a THROW form, and the expected text is built from systemText or
// gai_strerror, so the system's own wording is never hard-coded. Output arguments often start with
// marker values, which shows whether a failed call wrote to them. Sockets a test opens itself are
// closed by hand at its end.
std::string systemText(int code) {
    return strerror(code);
}

// Runs f, expecting a std::runtime_error, and returns its text.
template <typename F> std::string thrownText(F f) {
    try {
        f();
    } catch (std::runtime_error const& e) {
        // The return value is a copy, which matters because what() points into an exception that
        // dies with this handler.
        return e.what();
    }
    // ADD_FAILURE records the failure without leaving the function, so the empty string below
    // still reaches the caller's comparison. An exception that is not a std::runtime_error is not
    // caught here and fails the test on its own.
    ADD_FAILURE() << "nothing was thrown";
    return std::string();
}

TEST(socketOps, closeTCPSocketClosesOnceAndLeavesTheHandleInvalid) {
    tSOCKET s = createTCPSocket();
    ASSERT_GE(s, 0);
    closeTCPSocket(s);
    // The close writes invalidSocket back into the caller's variable. That is what makes a second
    // close harmless, even if the kernel has already given the old number to another descriptor.
    EXPECT_EQ(invalidSocket, s);
    closeTCPSocket(s); // a second close does nothing
    EXPECT_EQ(invalidSocket, s);
}

TEST(socketOps, setNonblockSetsAndClearsTheFlag) {
    tSOCKET s = createTCPSocket();
    EXPECT_EQ(0, setNonblock(s, true));
    // A return of 0 alone would not prove that the flag changed, so it is read back after each
    // step.
    EXPECT_TRUE(kxtest::isNonBlocking(s));
    EXPECT_EQ(0, setNonblock(s, false));
    EXPECT_FALSE(kxtest::isNonBlocking(s));
    closeTCPSocket(s);
}

TEST(socketOps, plainFormsReportFailureWithoutThrowing) {
    // No descriptor is ever numbered -1, so the system call underneath fails with EBADF without
    // needing a socket.
    EXPECT_EQ(socketError, setNonblock(-1, true));
    // Read straight after the failing call, since a later call may overwrite the error code.
    EXPECT_EQ(EBADF, errCode());
    EXPECT_EQ(socketError, bindSocket(-1, 0, "127.0.0.1"));
    EXPECT_EQ(socketError, connectSocket(-1, "127.0.0.1", 1));
    std::string address = "unchanged";
    int port = 7;
    // A failed accept must leave both outputs alone, hence the marker values set just above.
    EXPECT_EQ(socketError, acceptSocket(-1, address, port));
    EXPECT_EQ("unchanged", address);
    EXPECT_EQ(7, port);
}

TEST(socketOps, throwFormsCarryTheirTexts) {
    std::string const badFd = systemText(EBADF);
    EXPECT_EQ("socketOps::setNonblockTHROW() - Could not get socket flags because " + badFd,
              thrownText([] { setNonblockTHROW(-1, true); }));
    EXPECT_EQ("Could not call listen() on socket because " + badFd,
              thrownText([] { listenTHROW(-1, 5); }));
    std::string address;
    int port = 0;
    // These two throw the bare system text with no prefix, unlike the setNonblock and listen forms
    // above.
    EXPECT_EQ(badFd, thrownText([&] { getSockNameTHROW(-1, address, port); }));
    EXPECT_EQ(badFd, thrownText([&] { getPeerNameTHROW(-1, address, port); }));
}

TEST(socketOps, createTCPSocketTHROWReportsTheSystemText) {
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit none = saved;
    // A soft limit of 0 makes the next socket() fail with EMFILE, while descriptors that are
    // already open keep working. The hard limit stays as it was, so the soft one can be raised
    // again without privileges.
    none.rlim_cur = 0;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    // Only catch while no descriptor can be opened: the sanitizers need some to inspect the
    // exception's type.
    std::exception_ptr caught;
    try {
        // If creation succeeds after all, the socket is closed, caught stays null and the
        // ASSERT_TRUE below fails.
        tSOCKET s = createTCPSocketTHROW();
        closeTCPSocket(s);
    } catch (...) {
        caught = std::current_exception();
    }
    // The limit belongs to the whole process, so it is restored before anything else is checked;
    // otherwise later tests could not open sockets.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_TRUE(caught);
    // Rethrowing inside thrownText applies the same type check and text capture to the saved
    // exception.
    EXPECT_EQ("socketOps::createTCPSocketTHROW() - Could not create socket because " +
                  systemText(EMFILE),
              thrownText([&] { std::rethrow_exception(caught); }));
}

TEST(socketOps, bindAndGetSockNameOnLoopback) {
    tSOCKET s = createTCPSocketTHROW();
    // Port 0 lets the kernel choose a free port, so below only a port above 0 can be expected.
    bindSocketTHROW(s, 0, "127.0.0.1");
    std::string address;
    int port = 0;
    getSockNameTHROW(s, address, port);
    EXPECT_EQ("127.0.0.1", address);
    EXPECT_GT(port, 0);
    closeTCPSocket(s);
}

TEST(socketOps, emptyAddressBindsTheWildcardAddress) {
    tSOCKET s = createTCPSocket();
    ASSERT_EQ(0, bindSocket(s, endpoint("", 0)));
    // Neither "x" nor -1 can be a real result, so the checks below prove that getSockName filled
    // in both fields.
    endpoint local("x", -1);
    ASSERT_EQ(0, getSockName(s, local));
    EXPECT_EQ("0.0.0.0", local.address);
    EXPECT_GT(local.port, 0);
    closeTCPSocket(s);
}

TEST(socketOps, bindSocketTHROWNamesAddressAndPortOfAFailedBind) {
    kxtest::loopbackListener taken;
    std::string const inUse = " because " + systemText(EADDRINUSE);
    std::string const port = std::to_string(taken.port);
    unsigned short const p = static_cast<unsigned short>(taken.port);
    tSOCKET s = createTCPSocket();
    // A failed bind leaves the socket unbound, so the same s serves all three attempts.
    EXPECT_EQ("Could not bind to 127.0.0.1:" + port + inUse,
              thrownText([&] { bindSocketTHROW(s, p, "127.0.0.1"); }));
    EXPECT_EQ("Could not bind to :" + port + inUse, thrownText([&] { bindSocketTHROW(s, p, ""); }));
    EXPECT_EQ("Could not bind to 127.0.0.1:" + port + inUse,
              thrownText([&] { bindSocketTHROW(s, endpoint("127.0.0.1", taken.port)); }));
    closeTCPSocket(s);
}

TEST(socketOps, connectSocketTHROWToAClosedPortNamesTheTarget) {
    kxtest::loopbackListener closedPort(false); // bound, not listening: refuses
    std::string const expected =
        "Could not connect to 127.0.0.1:" + std::to_string(closedPort.port) + " because " +
        systemText(ECONNREFUSED);
    tSOCKET s = createTCPSocket();
    EXPECT_EQ(expected, thrownText([&] {
                  connectSocketTHROW(s, "127.0.0.1", static_cast<unsigned short>(closedPort.port));
              }));
    closeTCPSocket(s);
    // The state of a socket after a failed connect is unspecified, so the endpoint form gets a
    // fresh one.
    s = createTCPSocket();
    EXPECT_EQ(expected,
              thrownText([&] { connectSocketTHROW(s, endpoint("127.0.0.1", closedPort.port)); }));
    closeTCPSocket(s);
}

TEST(socketOps, connectAcceptAndNamesOfBothEnds) {
    kxtest::loopbackListener listener;
    tSOCKET client = createTCPSocket();
    // The kernel completes the handshake through the listen queue, so one thread can connect first
    // and accept afterwards without deadlock.
    connectSocketTHROW(client, endpoint("127.0.0.1", listener.port));
    endpoint peer;
    tSOCKET server = acceptSocketTHROW(listener.fd, peer, false);
    ASSERT_GE(server, 0);

    endpoint clientLocal;
    getSockNameTHROW(client, clientLocal);
    // The address that accept reports for the peer must be the client's own local name, including
    // the port the kernel picked for it.
    EXPECT_EQ(clientLocal, peer);
    EXPECT_EQ("127.0.0.1", peer.address);

    std::string address;
    int port = 0;
    getPeerNameTHROW(client, address, port);
    EXPECT_EQ("127.0.0.1", address);
    // Seen from the client, the peer is the listener's port, because an accepted socket keeps the
    // port of its listener.
    EXPECT_EQ(listener.port, port);
    closeTCPSocket(client);
    closeTCPSocket(server);
}

TEST(socketOps, acceptedSocketTakesTheListenersBlockingMode) {
    for (bool nonBlocking : {false, true}) {
        kxtest::loopbackListener listener(true, nonBlocking);
        int client = kxtest::connectToLoopback(listener.port);
        std::string address;
        int port = 0;
        tSOCKET server = acceptSocket(listener.fd, address, port);
        ASSERT_GE(server, 0);
        // On Linux accept() does not pass O_NONBLOCK on to the new socket, so in the true round
        // the flag has to come from the wrapper.
        EXPECT_EQ(nonBlocking, kxtest::isNonBlocking(server));
        closeTCPSocket(server);
        kxtest::closeIfOpen(client);
    }
}

TEST(socketOps, nonBlockingAcceptWithNothingPendingReturnsWithoutThrowing) {
    kxtest::loopbackListener listener(true, true);
    std::string address = "unchanged";
    int port = 3;
    // With true as the last argument, an empty queue is an ordinary result: socketError comes back
    // and the outputs keep their values.
    EXPECT_EQ(socketError, acceptSocketTHROW(listener.fd, address, port, true));
    EXPECT_EQ("unchanged", address);
    EXPECT_EQ(3, port);
    // The same failure in blocking use is an error with the bare system text.
    EXPECT_EQ(systemText(EAGAIN),
              thrownText([&] { acceptSocketTHROW(listener.fd, address, port, false); }));
}

TEST(socketOps, nonBlockingAcceptThrowsForOtherErrors) {
    kxtest::loopbackListener notListening(false);
    endpoint peer;
    // The socket is bound but not listening, so accept() gives EINVAL, which the non-blocking flag
    // does not excuse. The text has a prefix here, while the blocking use in the test above throws
    // the bare system text.
    EXPECT_EQ("Could not call accept() on socket because " + systemText(EINVAL),
              thrownText([&] { acceptSocketTHROW(notListening.fd, peer, true); }));
}

TEST(socketOps, getPeerNameOfAnUnconnectedSocketClearsItsOutputs) {
    tSOCKET s = createTCPSocket();
    std::string address = "garbage";
    int port = 99;
    EXPECT_EQ(socketError, getPeerName(s, address, port));
    // Clearing the outputs must not disturb the error code, which still has to say ENOTCONN.
    EXPECT_EQ(ENOTCONN, errCode());
    EXPECT_EQ("", address);
    EXPECT_EQ(0, port);
    closeTCPSocket(s);
}

TEST(socketOps, getSockNameOfABadDescriptorLeavesItsOutputs) {
    endpoint ep("10.1.2.3", 55);
    EXPECT_EQ(socketError, getSockName(-1, ep));
    // Unlike getPeerName on an unconnected socket, this failure leaves the endpoint as it was.
    EXPECT_EQ(endpoint("10.1.2.3", 55), ep);
}

TEST(socketOps, hostNameToAddressResolvesLocalNames) {
    EXPECT_EQ("127.0.0.1", hostNameToAddress("localhost", 0));
    EXPECT_EQ("127.0.0.1", hostNameToAddress("localhost", 8000));
    EXPECT_EQ("127.0.0.1", hostNameToAddress("127.0.0.1", 0));
    EXPECT_EQ("127.0.0.1", hostNameToAddressTHROW("127.0.0.1", 80));
    std::string address = "stale";
    EXPECT_EQ(0, hostNameToAddress(address, "localhost", 0));
    EXPECT_EQ("127.0.0.1", address);
}

TEST(socketOps, hostNameToAddressOfAnEmptyNameFails) {
    std::string address = "stale";
    int const code = hostNameToAddress(address, "", 0);
    EXPECT_NE(0, code);
    EXPECT_EQ("", address);
    // This form has no way to return the code, so an empty string is its sign of failure.
    EXPECT_EQ("", hostNameToAddress("", 0));
    // A resolver failure carries the resolver's text, not an unrelated errno text.
    EXPECT_EQ(gai_strerror(code), thrownText([] { hostNameToAddressTHROW("", 0); }));
}

TEST(socketOps, addressToHostNameFindsANameThatResolvesBack) {
    std::string name;
    ASSERT_EQ(0, addressToHostName("127.0.0.1", 0, name));
    EXPECT_FALSE(name.empty());
    EXPECT_EQ("127.0.0.1", hostNameToAddress(name, 0));
    std::string viaEndpoint;
    addressToHostNameTHROW(endpoint("127.0.0.1", 80), viaEndpoint);
    EXPECT_EQ(name, viaEndpoint);
}

TEST(socketOps, addressToHostNameFailureLeavesTheName) {
    std::string name = "kept";
    int const code = addressToHostName("", 0, name);
    EXPECT_NE(0, code);
    // A failed lookup keeps the old name here, whereas hostNameToAddress empties its output on
    // failure.
    EXPECT_EQ("kept", name);
    EXPECT_EQ(gai_strerror(code), thrownText([&] { addressToHostNameTHROW("", 0, name); }));
}

TEST(socketOps, errMsgGivesTheSystemText) {
    EXPECT_EQ(systemText(ECONNRESET), errMsg(ECONNRESET));
    // Without an argument errMsg reads the current errno, so it is set just before the call.
    errno = EPIPE;
    EXPECT_EQ(systemText(EPIPE), errMsg());
}

TEST(socketOps, endpointTextAndEquality) {
    EXPECT_EQ("10.0.0.2:8000", endpointString(endpoint("10.0.0.2", 8000)));
    EXPECT_EQ(":8000", endpointString(endpoint("", 8000)));
    EXPECT_TRUE(endpoint("10.0.0.1", 80) == endpoint("10.0.0.1", 80));
    EXPECT_FALSE(endpoint("10.0.0.1", 80) == endpoint("10.0.0.01", 80));
    EXPECT_FALSE(endpoint("10.0.0.1", 80) == endpoint("10.0.0.1", 81));
}

} // namespace
