// Test fixture for end-to-end tests: runs the real kx_rado2 binary on a configuration written
// into a fresh temporary folder, with a port base whose two ports (portbase, portbase + 1) were
// free on 127.0.0.1 a moment before and stay claimed for it until it is destroyed. Standard output
// and error go to files in that folder. Directory registration is pointed at a closed local port,
// so nothing leaves the machine.
#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kxtest {

// The binary the test target was built against.
inline std::string serverBinary() {
#ifdef KX_BINARY
    return KX_BINARY;
#else
    return "";
#endif
}

// count free neighbouring ports (free a moment ago on every address, below the ephemeral range)
// for a program that needs its ports named; the first is returned. They stay claimed against
// every other draw, in any test process, until releasePorts or the end of the process, so they
// are held from the pick until the program binds them.
int freePorts(int count);
// Gives claimed ports back for other draws (the program that bound them has ended).
void releasePorts(int first, int count);
// Two of them: portbase and portbase + 1.
int freePortBase();

// The line the server logs once it listens on the port.
std::string listeningLine(int port);

// True when every expected text starts a message, in this order (others may lie between).
::testing::AssertionResult messagesInOrder(const std::vector<std::string>& messages,
                                           const std::vector<std::string>& expected);

// The fixture of tests that need the real binary: they are skipped where it was not built.
class serverBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (serverBinary().empty()) {
            GTEST_SKIP() << "the server binary is not built";
        }
    }
};

class serverProcess {
public:
    // Writes kx_rado2.conf with the base options (ports, passwords, files in the folder,
    // srcip and dstip 127.0.0.1) followed by extraLines, which may override any of them.
    explicit serverProcess(const std::vector<std::string>& extraLines = {},
                           const std::string& binary = serverBinary());
    // Kills a server still running and removes the folder.
    ~serverProcess();
    serverProcess(const serverProcess&) = delete;
    serverProcess& operator=(const serverProcess&) = delete;

    const std::string& directory() const { return folder; }
    std::string configPath() const { return folder + "/kx_rado2.conf"; }
    std::string logFilePath() const { return folder + "/kx_serv.log"; }
    // Once read, the port base stays what it is: the test may have passed it on.
    int portBase() const {
        portShared = true;
        return port;
    }

    // Starts the binary with the given words (default: the configuration path) in the given
    // working folder (default: the temporary folder). Standard input is /dev/null.
    void start(const std::vector<std::string>& words = {}, const std::string& workingFolder = "");
    // Starts and waits until the server logged its listening servers; false when it ended or
    // timed out first. A start whose port another program took meanwhile (one that does not
    // claim its ports) is tried again on new ports, when the test has not read the port base yet
    // and the configuration's only portbase line is the fixture's own.
    bool startAndWaitUntilListening(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    pid_t pid() const { return child; }
    // The process's resident memory in kB, from /proc; -1 when it cannot be read. Call
    // keepSanitizerQuarantineSmall before the start when the figure is to show what it keeps.
    long residentKB() const;
    void sendSignal(int signal) const;
    bool running();
    // The exit status (0..255), -1 when it was ended by a signal, -2 on time-out.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::string output() const; // everything on standard output so far
    std::string errors() const; // everything on standard error so far
    // Waits until standard output holds the text; false when the process ended or timed out.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until a log line holding the text was written, on standard output or, for error
    // lines, standard error; false when the process ended or timed out first.
    bool waitForLogLine(const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Standard output's log lines without time stamp and type: the "msg:" texts, in order.
    std::vector<std::string> outputMessages() const;

private:
    bool waitUntilListening(std::chrono::milliseconds timeout);
    // Moves the configuration to new ports when the start may be tried again there.
    bool movedToNewPorts();

    std::string binaryPath;
    std::string folder;
    int port = 0;
    mutable bool portShared = false;
    pid_t child = -1;
    bool exited = false;
    int exitStatus = -1;
};

// Runs the binary to its end with the given words in the given folder (stdin /dev/null);
// returns the exit status (-1 ended by a signal, -2 on time-out) and the outputs.
int runToEnd(const std::vector<std::string>& words, const std::string& workingFolder,
             std::string& out, std::string& err,
             std::chrono::milliseconds timeout = std::chrono::seconds(20),
             const std::string& binary = serverBinary());

// A fresh temporary folder (mkdtemp) and its recursive removal.
std::string makeTempFolder();
void removeFolder(const std::string& path);
std::string readFile(const std::string& path);

// Under AddressSanitizer freed memory waits in a quarantine of up to 256 MB, which counts in a
// server's resident memory: servers started after this call get a small one, so that a measure
// of their memory shows what they keep.
void keepSanitizerQuarantineSmall();

} // namespace kxtest
