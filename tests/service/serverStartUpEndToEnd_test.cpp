// The real binary's start-up, configuration checks, listening servers and shutdown, as seen in
// its log and on its ports.
#include "service/cannedResponses.h"
#include "support/loopbackSockets.h"
#include "support/quil2Encoder.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class serverStartUp : public kxtest::serverBinaryTest {};

using kxtest::listeningLine;
using kxtest::messagesInOrder;

TEST_F(serverStartUp, logsTheStartUpAndShutdownLinesInOrder) {
    kxtest::serverProcess server;
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    server.sendSignal(SIGTERM);
    ASSERT_EQ(server.waitForExit(), 0) << server.errors();
    const std::string rule(79, '*');
    const std::string p = std::to_string(server.portBase());
    const std::vector<std::string> expected = {
        "<***>\tLogger startup",
        "<***>\tversion 0.2.0.0 build 0.0.19.0",
        rule,
        "** Larkspan Vantor (Vantor)",
        "** ",
        "** Use \"kx_serv filename.conf\" to specify a config file.",
        rule,
        std::string("[Larkspan] Vantor/mac v 0.2.0.0 b 0.0.19.0  (") + buildDate() +
            ") starting up...",
        "[MAIN] PID: " + std::to_string(server.pid()),
        "[MAIN] Open file limit is ",
        "[MAIN] Loaded config from " + server.configPath(),
        "[MAIN] Calculated CPU count is " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)),
        "[MAIN] Starting 2 network threads",
        listeningLine(server.portBase() + 1),
        listeningLine(server.portBase()),
        "[MAIN] Exiting loop",
        "[MAIN] Terminating sources",
        "[MAIN] Waiting for final YP remsrvs",
        "[MAIN] Runner shutdown",
        "<***>\tLogger shutdown",
    };
    EXPECT_TRUE(messagesInOrder(server.outputMessages(), expected)) << server.output();
    // The log file holds the same lines.
    EXPECT_NE(kxtest::readFile(server.logFilePath()).find("[MAIN] Runner shutdown"),
              std::string::npos);
}

TEST_F(serverStartUp, cpuCountZeroStartsOneThreadPerProcessor) {
    kxtest::serverProcess server({"cpucount=0"});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output();
    EXPECT_NE(server.output().find("[MAIN] Starting " +
                                   std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
                                   " network threads"),
              std::string::npos);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

// A value that its option does not take stops the start with the key, the value and the line
// (the test's own lines follow the fourteen base lines); nothing listens.
TEST_F(serverStartUp, valuesThatTheirOptionsDoNotTakeStopTheStart) {
    const std::string port = "must be a port number from 1 to 65534";
    const struct {
        const char* line;
        std::string error;
    } rows[] = {
        {"portbase=abc", "portbase on line 15: `abc' " + port},
        {"portbase=99999", "portbase on line 15: `99999' " + port},
        {"portbase=65535", "portbase on line 15: `65535' " + port},
        {"portbase=0", "portbase on line 15: `0' " + port},
        {"ypport=70000", "ypport on line 15: `70000' must be a port number from 1 to 65535"},
        {"srcip=not-an-ip", "srcip on line 15: `not-an-ip' must be an IPv4 address of this "
                            "machine (such as 127.0.0.1), or any"},
        {"dstip=127.0.0", "dstip on line 15: `127.0.0' must be an IPv4 address of this machine "
                          "(such as 127.0.0.1), or any"},
        {"maxuser=-5", "maxuser on line 15: `-5' must be a whole number from 0 to 4294967295"},
        {"maxuser=4294967296",
         "maxuser on line 15: `4294967296' must be a whole number from 0 to 4294967295"},
        {"cpucount=abc", "cpucount on line 15: `abc' must be a whole number from 0 to 1024"},
        {"metainterval=0", "metainterval on line 15: `0' must be a whole number from 1 to "
                           "2147483647"},
        {"screenlog=maybe", "screenlog on line 15: `maybe' must be a number: 0 (off) or 1 (on)"},
        {"adaptivebuffersize=fast", "adaptivebuffersize on line 15: `fast' must be a number"},
        {"autodumpsourcetime=30s", "autodumpsourcetime on line 15: `30s' must be a whole number"},
        {"streammaxuser_2=-1",
         "streammaxuser_2 on line 15: `-1' must be a whole number from 0 to 4294967295"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        kxtest::serverProcess server({row.line});
        server.start();
        EXPECT_EQ(server.waitForExit(), 254);
        EXPECT_NE(server.errors().find("\tE\tmsg:[CONFIG] Invalid value for " + row.error + "\n"),
                  std::string::npos)
            << server.errors();
        EXPECT_NE(server.errors().find("\tE\tmsg:[CONFIG] Not starting: 1 value that its option "
                                       "does not take in " +
                                       server.configPath() + "\n"),
                  std::string::npos)
            << server.errors();
        EXPECT_EQ(server.output().find("[MICROSERVER]"), std::string::npos);
    }
}

// Values that their options take start the server; a misspelt key is named with the option meant,
// and the server starts on its configured port.
TEST_F(serverStartUp, acceptedValuesStartAndAMisspeltKeyIsNamedWithTheNearestOption) {
    kxtest::serverProcess server({"portbsae=9000", "srcip=any", "screenlog=1", "maxuser=0",
                                  "adaptivebuffersize=1.5", "metainterval=100", "songhistory=0"});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    EXPECT_TRUE(server.waitForLogLine("[CONFIG] Invalid item on line 15: `portbsae' is not an "
                                      "option (did you mean `portbase'?)"))
        << server.output();
    EXPECT_NE(server.output().find(listeningLine(server.portBase())), std::string::npos);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

// A listening line is written only for a port that listens; a source port (portbase + 1) that
// cannot be bound is named as the source port, which the file does not name itself.
TEST_F(serverStartUp, sourcePortInUseIsNamedAsTheSourcePort) {
    kxtest::serverProcess server;
    const int source = server.portBase() + 1;
    const int holder = kxtest::listenOnLoopbackPort(source);
    ASSERT_GE(holder, 0);
    server.start();
    EXPECT_EQ(server.waitForExit(), 254);
    close(holder);
    const std::string p = std::to_string(source);
    EXPECT_NE(server.errors().find("\tE\tmsg:Error opening port " + p +
                                   ", the source port (portbase + 1), because Could not bind to "
                                   "127.0.0.1:" +
                                   p + " because Address already in use\n"),
              std::string::npos)
        << server.errors();
    EXPECT_EQ(server.output().find(listeningLine(source)), std::string::npos) << server.output();
}

// A program that claims no ports may take the fixture's port base between the draw and the
// start: the fixture then starts the server again on new ports, as long as the test has not
// read the port base (it is read here from the file, as the server reads it).
TEST_F(serverStartUp, theFixtureMovesAStartWhosePortWasTakenToNewPorts) {
    kxtest::serverProcess server;
    const std::string conf = kxtest::readFile(server.configPath());
    const int drawn = std::stoi(conf.substr(conf.find("portbase=") + 9));
    const int holder = kxtest::listenOnLoopbackPort(drawn);
    ASSERT_GE(holder, 0);
    EXPECT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    close(holder);
    EXPECT_NE(server.portBase(), drawn);
    EXPECT_NE(kxtest::readFile(server.configPath())
                  .find("portbase=" + std::to_string(server.portBase()) + "\n"),
              std::string::npos);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

TEST_F(serverStartUp, portInUseIsLoggedAndEndsWithStatus254) {
    kxtest::serverProcess server;
    // Hold the port base itself on the server's address.
    const int holder = kxtest::listenOnLoopbackPort(server.portBase());
    ASSERT_GE(holder, 0);
    server.start();
    EXPECT_EQ(server.waitForExit(), 254);
    close(holder);
    const std::string p = std::to_string(server.portBase());
    EXPECT_NE(server.errors().find("\tE\tmsg:Error opening port " + p +
                                   " because Could not bind to 127.0.0.1:" + p +
                                   " because Address already in use\n"),
              std::string::npos)
        << server.errors();
    EXPECT_EQ(server.output().find("[MAIN] Exiting loop"), std::string::npos);
    EXPECT_TRUE(
        messagesInOrder(server.outputMessages(),
                        {"[MAIN] Terminating sources", "[MAIN] Waiting for final YP remsrvs",
                         "[MAIN] Runner shutdown", "<***>\tLogger shutdown"}));
}

TEST_F(serverStartUp, configurationErrorsFailStartUpWithStatus254) {
    const struct {
        std::vector<std::string> lines;
        const char* error;
    } cases[] = {
        {{"adminpassword=same", "password=same"},
         "[CONFIG] You need to specify different passwords for `adminpassword' and `password'."},
        {{"adminpassword=", "password="},
         "[CONFIG] You must specify a password for `adminpassword' and `password'."},
        {{"yp2=0", "publicserver=default", "streamid_1=1", "streamid_2=2"},
         "[CONFIG] You must use yp2=1 to register a multi-stream public server. count=2"},
        {{"yp2=0", "streamid_1=1", "streampath_1=/radio"},
         "[CONFIG] You must use yp2=1 if you are providing a stream url path. stream id=1"},
        {{"streamid_1=1", "streampassword_1=same", "streamadminpassword_1=same"},
         "[CONFIG] Check the stream configurations above or ensure `adminpassword' and "
         "`password' have been set."},
        {{"adminpassword=", "streamid_1=1", "streamadminpassword_1=sourcepass"},
         "[CONFIG] Check the stream configurations above or ensure `adminpassword' and "
         "`password' have been set."},
        {{"yp2=0", "streamid_3=3", "streamrelayurl_3=http://127.0.0.1:1/upstream"},
         "[CONFIG] You must use yp2=1 if you are relaying against a fully qualified url. "
         "stream id=3"},
    };
    for (const auto& c : cases) {
        kxtest::serverProcess server(c.lines);
        server.start();
        EXPECT_EQ(server.waitForExit(), 254) << c.error;
        EXPECT_NE(server.errors().find(std::string("\tE\tmsg:") + c.error + "\n"),
                  std::string::npos)
            << server.errors();
        EXPECT_EQ(server.output().find("[MICROSERVER]"), std::string::npos) << c.error;
        EXPECT_EQ((server.output() + server.errors()).find("s3cret"), std::string::npos);
    }
}

// An existing log file the server's group may write (0660) is the server's log; the lines go
// into it.
TEST_F(serverStartUp, aLogFileItsGroupMayWriteIsTaken) {
    kxtest::serverProcess server;
    std::ofstream(server.logFilePath()) << "";
    ASSERT_EQ(chmod(server.logFilePath().c_str(), 0660), 0);
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0) << server.errors();
    EXPECT_EQ(server.errors().find("logger could not open file"), std::string::npos)
        << server.errors();
    EXPECT_NE(kxtest::readFile(server.logFilePath()).find("[MAIN]"), std::string::npos);
}

// Credentials before the host would make "dj" the host: that relay is refused with a warning
// (the password not quoted), and the server and its other streams go on the air.
TEST_F(serverStartUp, aRelayURLWithCredentialsRefusesThatRelayAndKeepsTheServer) {
    kxtest::serverProcess server(
        {"streamid_1=1", "streamid_2=2", "streamrelayurl_2=http://dj:s3cret@127.0.0.1:1/upstream"});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    EXPECT_TRUE(server.waitForLogLine(
        "[CONFIG] Stream 2 is not relayed: Refusing relay url (http://*@127.0.0.1:1/upstream): it "
        "names a user and password before \"@\", which a relay cannot send; give the host alone"))
        << server.output() << server.errors();
    ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(server.portBase() + 1)));
    kxtest::testEncoder source(server.portBase() + 1);
    EXPECT_TRUE(source.startMP3Stream("Still on the air")) << server.output();
    source.startAudio(kxtest::randomBytes(400000), 16000, 32000);
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        kxtest::rawListener listener(server.portBase(), "GET /stream/1 HTTP/1.0\r\n\r\n");
        head = listener.head();
    } while (head.rfind("ICY 200 OK", 0) != 0 && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(50ms), true));
    EXPECT_EQ(head.rfind("ICY 200 OK", 0), 0u) << head << server.output();
    source.close();
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
    EXPECT_EQ((server.output() + server.errors()).find("s3cret"), std::string::npos);
}

// The example configuration's passwords are known to everyone: each option that still holds one
// is named at start (the value is not quoted); passwords of one's own give no such line.
TEST_F(serverStartUp, examplePasswordsAreWarnedAboutOptionByOption) {
    kxtest::serverProcess server({"password=change-me-source", "adminpassword=change-me-admin",
                                  "streamid_1=1", "streamid_2=2", "streampassword_2=change-me-2",
                                  "streamid_3=3", "streamadminpassword_3=own-admin-3"});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    const std::string tail = "' still holds the example configuration's change-me password; set "
                             "a password of your own";
    for (const char* option : {"password", "adminpassword", "streampassword_2"}) {
        EXPECT_TRUE(server.waitForLogLine(std::string("[MAIN] `") + option + tail)) << option;
    }
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
    const std::string all = server.output() + server.errors();
    EXPECT_EQ(all.find("streamadminpassword_3" + tail), std::string::npos);
    EXPECT_EQ(all.find("`streampassword_1"), std::string::npos)
        << "the server-wide one, named once";

    kxtest::serverProcess own;
    ASSERT_TRUE(own.startAndWaitUntilListening()) << own.output() << own.errors();
    own.sendSignal(SIGTERM);
    EXPECT_EQ(own.waitForExit(), 0);
    EXPECT_EQ((own.output() + own.errors()).find("change-me password"), std::string::npos);
}

// A server that is never listed needs no directory rule for several streams.
TEST_F(serverStartUp, neverPublicServerAllowsSeveralStreamsWithoutDirectoryTwo) {
    kxtest::serverProcess server({"yp2=0", "streamid_1=1", "streamid_2=2"});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

// With password alone, the server-wide admin password takes its value, and streams without
// passwords of their own are administered with their source password: no matching pair.
TEST_F(serverStartUp, emptyAdminPasswordTakesTheSourcePassword) {
    const std::vector<std::string> cases[] = {
        {"adminpassword="},
        {"adminpassword=", "streamid_1=1", "streampath_1=/one", "streamid_2=2",
         "streampath_2=/two"},
    };
    for (const auto& lines : cases) {
        kxtest::serverProcess server(lines);
        ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
        EXPECT_EQ(server.errors().find("cannot have matching passwords"), std::string::npos)
            << server.errors();
        kxtest::testEncoder encoder(server.portBase() + 1);
        EXPECT_EQ(encoder.login("sourcepass").substr(0, 3), "OK2");
        encoder.close();
        server.sendSignal(SIGTERM);
        EXPECT_EQ(server.waitForExit(), 0);
    }
}

// With logging off the frame adds no log element: the server runs and writes nothing.
TEST_F(serverStartUp, runsSilentlyWhenLoggingIsOff) {
    kxtest::serverProcess server({"logfile=none"});
    server.start();
    bool accepted = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!accepted && server.running() && std::chrono::steady_clock::now() < deadline) {
        const int s = kxtest::connectToLoopback(server.portBase());
        accepted = s >= 0;
        if (s >= 0) {
            close(s);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(accepted);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
    EXPECT_EQ(server.output(), "");
    EXPECT_EQ(server.errors(), "");
}

// Sends the text and returns what the server answers before it closes (at most a few seconds).
std::string answerTo(const std::string& address, int port, const std::string& text) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = kxtest::loopbackAddress(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(s);
        return "<no connection>";
    }
    send(s, text.data(), text.size(), MSG_NOSIGNAL);
    std::string answer;
    pollfd p{s, POLLIN, 0};
    char buffer[512];
    while (poll(&p, 1, 5000) == 1) {
        const ssize_t n = recv(s, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(s);
    return answer;
}

// A time-out of 0 would end every read at once; the server warns and uses the default.
TEST_F(serverStartUp, timeOutBelowOneSecondIsRefusedAndTheServerServes) {
    kxtest::serverProcess server({"autodumpsourcetime=0", "streamid_1=1"});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    const std::string output = server.output();
    const size_t warning =
        output.find("\tW\tmsg:[CONFIG] Invalid value for autodumpsourcetime on line ");
    ASSERT_NE(warning, std::string::npos) << output;
    EXPECT_NE(output.find("- using the default 30\n", warning), std::string::npos) << output;
    const int p = server.portBase();
    const std::string page = answerTo("127.0.0.1", p, "GET /crossdomain.xml HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.substr(0, 5), "HTTP/") << server.output();
    kxtest::testEncoder encoder(p + 1);
    EXPECT_EQ(encoder.login("sourcepass").substr(0, 3), "OK2");
    encoder.close();
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

TEST_F(serverStartUp, separateSourceAndListenerAddressesGetTheirOwnPorts) {
    kxtest::serverProcess server({"srcip=127.0.0.1", "dstip= 127.0.0.2 "});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    const int p = server.portBase();
    // The first listening line is logged before the other two servers are up.
    const std::vector<std::string> servers{listeningLine(p), listeningLine(p + 1),
                                           listeningLine(p)};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!messagesInOrder(server.outputMessages(), servers) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(messagesInOrder(server.outputMessages(), servers)) << server.output();
    // Pages are served on the listeners' address; a v1 source line is closed there unanswered
    // and taken on the sources' own port.
    const std::string page = answerTo("127.0.0.2", p, "GET /crossdomain.xml HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.substr(0, 5), "HTTP/");
    EXPECT_EQ(answerTo("127.0.0.2", p, "sourcepass\r\n"), "");
    EXPECT_EQ(answerTo("127.0.0.1", p + 1, "wrongpass\r\n"), "invalid password\r\n");
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

// Without dstip the server resolves its own host name for its playlists; the test runs only
// where that name is answered locally, so that no query leaves the machine.
bool hostNameIsLocal() {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return false;
    }
    std::istringstream hosts(kxtest::readFile("/etc/hosts"));
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        words >> word; // the address
        while (words >> word) {
            if (word == name) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(serverStartUp, anyInCapitalsWithBlanksListensOnEveryAddress) {
    if (!hostNameIsLocal()) {
        GTEST_SKIP() << "the host name is not in /etc/hosts";
    }
    kxtest::serverProcess server({"srcip= ANY ", "dstip=any"});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    const int p = server.portBase();
    EXPECT_TRUE(messagesInOrder(server.outputMessages(), {listeningLine(p + 1), listeningLine(p)}));
    const std::vector<std::string> messages = server.outputMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), listeningLine(p)), 1);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

// A stream's own cipher key can never be used (the key goes out before the login names the
// stream): each one set gets one warning at start-up naming its key and stream, never its
// value, and a 2.1 encoder of that stream is still sent the server-wide key.
TEST_F(serverStartUp, streamCipherKeysAreNamedInOneWarningEachAndHaveNoEffect) {
    const std::string text = " has no effect: a Quillon 2.1 encoder is sent the cipher key "
                             "before its login names its stream, so every encoder gets "
                             "quilcipherkey";
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> warnings; // the key and stream of each, in order
    } rows[] = {
        {"none set", {"streamid_1=1", "streamid_2=2"}, {}},
        {"one stream",
         {"streamid_2=2", "streamquilcipherkey_2=secret-two"},
         {"streamquilcipherkey_2 (stream 2)"}},
        {"two streams, one numbered apart from its position",
         {"streamid_1=1", "streamquilcipherkey_1=secret-one", "streamid_3=5",
          "streamquilcipherkey_3=secret-five"},
         {"streamquilcipherkey_1 (stream 1)", "streamquilcipherkey_3 (stream 5)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> lines = row.lines;
        lines.push_back("quilcipherkey=server-wide-key");
        kxtest::serverProcess server(lines);
        ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
        const std::vector<std::string> messages = server.outputMessages();
        std::vector<std::string> warned;
        for (const std::string& message : messages) {
            if (message.find(text) != std::string::npos) {
                warned.push_back(message);
            }
        }
        std::vector<std::string> expected;
        for (const std::string& keyAndStream : row.warnings) {
            expected.push_back("[CONFIG] " + keyAndStream + text);
        }
        EXPECT_EQ(warned, expected) << server.output();
        EXPECT_EQ(server.output().find("secret-"), std::string::npos) << "a key's value logged";
        EXPECT_EQ(kxtest::readFile(server.logFilePath()).find("secret-"), std::string::npos);
        if (!row.warnings.empty()) {
            const unsigned stream = row.warnings[0].find("stream 2") != std::string::npos ? 2 : 1;
            kxtest::quil2Encoder encoder(server.portBase());
            EXPECT_EQ(encoder.login21(stream, "dj", "sourcepass"), "ACK:2.1:Allow");
            EXPECT_EQ(encoder.cipherKey(), "server-wide-key");
        }
        server.sendSignal(SIGTERM);
        EXPECT_EQ(server.waitForExit(), 0);
    }
}

// Rotation from outside with copytruncate: both logs are copied and emptied under the running
// server, which writes on at the start of the emptied files (they are opened for appending), with
// no run of zero bytes where the old text stood.
TEST_F(serverStartUp, logsEmptiedUnderTheRunningServerCarryOnFromTheirStart) {
    kxtest::serverProcess server;
    const std::string w3c = server.directory() + "/kx_w3c.log";
    const std::string log = server.logFilePath();
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    kxtest::testEncoder encoder(server.portBase() + 1);
    ASSERT_TRUE(encoder.startMP3Stream("Rotated"));
    encoder.startAudio(kxtest::randomBytes(2000000), 16000, 64000);
    // A listener whose visit leaves its W3C line once it has gone.
    auto visit = [&](const std::string& agent) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            kxtest::rawListener listener(server.portBase(),
                                         "GET / HTTP/1.0\r\nUser-Agent: " + agent + "\r\n\r\n");
            const std::string head = listener.head();
            if (head.rfind("ICY 200 OK", 0) == 0) {
                listener.body(8000);
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << head;
            std::this_thread::sleep_for(50ms);
        }
        const auto written = std::chrono::steady_clock::now() + 10s;
        while (kxtest::readFile(w3c).find(agent) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), written) << kxtest::readFile(w3c);
            std::this_thread::sleep_for(20ms);
        }
    };
    visit("BeforeRotation");
    const size_t logBefore = kxtest::readFile(log).size();
    ASSERT_GT(logBefore, 0u);
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    ASSERT_EQ(truncate(w3c.c_str(), 0), 0);
    visit("AfterRotation");
    // The log writer runs on its own thread: wait for the visit's lines.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (kxtest::readFile(log).find("AfterRotation") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << kxtest::readFile(log);
        std::this_thread::sleep_for(20ms);
    }
    const std::string w3cText = kxtest::readFile(w3c);
    const std::string logText = kxtest::readFile(log);
    EXPECT_EQ(w3cText.find('\0'), std::string::npos) << "the W3C log went on at its old end";
    EXPECT_EQ(w3cText.find("BeforeRotation"), std::string::npos);
    EXPECT_FALSE(logText.empty());
    EXPECT_EQ(logText.find('\0'), std::string::npos) << "the log went on at its old end";
    EXPECT_LT(logText.size(), logBefore);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

// The access log keeps the lines of earlier runs: each start appends to it. A listener (curl)
// of each run leaves its line; after the second run both are in the file.
TEST_F(serverStartUp, aRestartAppendsToTheAccessLog) {
    ASSERT_FALSE(kxtest::findProgram("curl").empty())
        << "curl is not installed; scripts/test installs it";
    kxtest::serverProcess server;
    const std::string w3c = server.directory() + "/kx_w3c.log";
    const std::string audio = kxtest::randomBytes(400000);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
        kxtest::testEncoder encoder(server.portBase() + 1);
        ASSERT_EQ(encoder.login("sourcepass").rfind("OK2", 0), 0u);
        encoder.sendHeaders("icy-name:Access\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
        encoder.startAudio(audio, 16000, 64000);
        const std::string agent = "AccessRun" + std::to_string(run);
        const std::string url = "http://127.0.0.1:" + std::to_string(server.portBase()) + "/";
        // curl ends itself after a second of the stream (status 28, time-out); the server
        // writes the line once it finds the listener gone. Until the source is attached, curl
        // is refused and tries again.
        std::string output;
        for (int attempt = 0; attempt < 20; ++attempt) {
            kxtest::runProgram(
                {"curl", "--http0.9", "-s", "-o", "/dev/null", "-A", agent, "-m", "1", url}, output,
                10s);
            for (int i = 0; i < 20 && kxtest::readFile(w3c).find(agent) == std::string::npos; ++i) {
                std::this_thread::sleep_for(100ms);
            }
            if (kxtest::readFile(w3c).find(agent) != std::string::npos) {
                break;
            }
        }
        encoder.close();
        server.sendSignal(SIGTERM);
        ASSERT_EQ(server.waitForExit(), 0) << server.errors();
        EXPECT_NE(kxtest::readFile(w3c).find(" 200 " + agent + " "), std::string::npos)
            << kxtest::readFile(w3c);
    }
    const std::string lines = kxtest::readFile(w3c);
    const size_t first = lines.find(" 200 AccessRun1 ");
    const size_t second = lines.find(" 200 AccessRun2 ");
    ASSERT_NE(first, std::string::npos) << "the first run's line was lost:\n" << lines;
    ASSERT_NE(second, std::string::npos) << lines;
    EXPECT_LT(first, second);
}

} // namespace
