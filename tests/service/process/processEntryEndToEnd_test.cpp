// The real binary's command line, exit statuses, signals, daemon mode, and what it logs where
// before and without a configuration.
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

class processEntry : public kxtest::serverBinaryTest {};

TEST_F(processEntry, installAndUninstallAreRefusedWithStatus255) {
    const struct {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"install"}, "install not supported on this platform\n"},
        {{"INSTALL", "kx_rado2.conf"}, "install not supported on this platform\n"},
        {{"uninstall"}, "uninstall not supported on this platform\n"},
        {{"UnInstall", "a", "b"}, "uninstall not supported on this platform\n"},
    };
    const std::string folder = kxtest::makeTempFolder();
    for (const auto& c : cases) {
        std::string out, err;
        EXPECT_EQ(kxtest::runToEnd(c.words, folder, out, err), 255) << c.words[0];
        EXPECT_EQ(err, c.message) << c.words[0];
        EXPECT_EQ(out, "") << c.words[0];
    }
    kxtest::removeFolder(folder);
}

TEST_F(processEntry, extraWordsAreBadParametersWithStatus255) {
    kxtest::serverProcess server;
    for (const auto& words : {std::vector<std::string>{server.configPath(), "extra"},
                              std::vector<std::string>{"run", server.configPath(), "extra"}}) {
        std::string out, err;
        EXPECT_EQ(kxtest::runToEnd(words, server.directory(), out, err), 255);
        EXPECT_NE(err.find("\tE\tmsg:<***>\tBad cmd line parameters extra \n"), std::string::npos)
            << err;
        // Nothing of the server ran: the panic writer's closing line is all of its output.
        EXPECT_EQ(out.find("[MAIN]"), std::string::npos) << out;
    }
}

TEST_F(processEntry, runVerbInAnyCaseRunsTheFileInTheForeground) {
    kxtest::serverProcess server;
    server.start({"Run", "kx_rado2.conf"});
    ASSERT_TRUE(server.waitForOutput("[MAIN] Loaded config from kx_rado2.conf")) << server.output();
    ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(server.portBase())));
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

// The example configuration (on a free port base) keeps its log file in the folder the server
// runs in, as scripts/run uses it in run/.
TEST_F(processEntry, theExampleConfigurationLogsIntoTheFolderItRunsIn) {
    kxtest::serverProcess server;
    const std::string overlay = server.directory() + "/example.conf";
    std::ofstream(overlay) << "include=" << KX_SOURCE_DIR << "/examples/kx_rado2.conf\n"
                           << "portbase=" << server.portBase() << "\n";
    server.start({overlay});
    ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(server.portBase()))) << server.output();
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
    EXPECT_NE(kxtest::readFile(server.directory() + "/kx_serv.log")
                  .find("[MAIN] Loaded config from " + overlay),
              std::string::npos);
}

class stopSignal : public processEntry, public ::testing::WithParamInterface<int> {};

TEST_P(stopSignal, stopsTheServerWithStatus0) {
    kxtest::serverProcess server;
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    server.sendSignal(GetParam());
    EXPECT_EQ(server.waitForExit(), 0);
    const std::vector<std::string> messages = server.outputMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "<***>\tLogger shutdown");
    EXPECT_NE(server.output().find("[MAIN] Exiting loop"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(processEntry, stopSignal, ::testing::Values(SIGTERM, SIGINT, SIGQUIT));

TEST_F(processEntry, otherSignalsAreTakenWithoutEffect) {
    kxtest::serverProcess server;
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    for (int signal : {SIGHUP, SIGWINCH, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD}) {
        server.sendSignal(signal);
    }
    // The main loop looks at its events once a millisecond; give it many rounds.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.output().find("[MAIN] Exiting loop"), std::string::npos);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

// Waits until the file holds the text; false after the time-out.
bool waitForFileText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (kxtest::readFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The daemon's child runs on after its parent ends; this test process adopts it to wait for it.
// It logs into its log file only: with screenlog=1 (the base configuration) the standard output
// it inherited gets nothing after the parent's line.
TEST_F(processEntry, daemonForksAndTheChildRunsUntilStopped) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    kxtest::serverProcess server;
    server.start({"daemon", "kx_rado2.conf"}); // relative: the child changes to "/"
    EXPECT_EQ(server.waitForExit(), 0);
    std::smatch found;
    const std::string out = server.output();
    ASSERT_TRUE(
        std::regex_search(out, found, std::regex("kx_rado2 going daemon with PID \\[(\\d+)\\]\n")))
        << out;
    const pid_t child = static_cast<pid_t>(std::stol(found[1]));
    // The parent has ended, so the log file can only be waited on by polling.
    const std::string loaded = "[MAIN] Loaded config from " + server.configPath();
    const std::string listening = kxtest::listeningLine(server.portBase());
    EXPECT_TRUE(waitForFileText(server.logFilePath(), listening))
        << kxtest::readFile(server.logFilePath());
    EXPECT_NE(kxtest::readFile(server.logFilePath()).find(loaded), std::string::npos);
    EXPECT_EQ(kill(child, 0), 0);

    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string line, umask;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            umask = line.substr(line.find_first_not_of(" \t", 6));
        }
    }
    EXPECT_EQ(umask, "0027");

    kill(child, SIGTERM);
    int result = 0;
    ASSERT_EQ(waitpid(child, &result, 0), child);
    EXPECT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(server.output(), found[0].str()) << "the daemon wrote to its standard output";
    EXPECT_EQ(server.errors(), "") << "the daemon wrote to its standard error";
    EXPECT_NE(kxtest::readFile(server.logFilePath()).find("<***>\tLogger shutdown"),
              std::string::npos);
}

// Started with its output into a pipe, the daemon lets go of it: the pipe's reader sees its
// end once the parent has printed the PID, as `daemon | cat`, ssh and $(...) need.
TEST_F(processEntry, daemonWithItsOutputInAPipeLetsThePipeEnd) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    kxtest::serverProcess server;
    std::string piped;
    EXPECT_EQ(
        kxtest::runProgram(
            {"sh", "-c", kxtest::serverBinary() + " daemon " + server.configPath() + " | cat"},
            piped, 20s),
        0)
        << "the pipe did not end: " << piped;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(piped, found, std::regex("going daemon with PID \\[(\\d+)\\]")))
        << piped;
    const pid_t child = static_cast<pid_t>(std::stol(found[1]));
    EXPECT_TRUE(waitForFileText(server.logFilePath(), kxtest::listeningLine(server.portBase())))
        << kxtest::readFile(server.logFilePath());
    for (const char* stream : {"0", "1", "2"}) {
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(child) + "/fd/" + stream;
        EXPECT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << link;
        EXPECT_EQ(std::string(target), "/dev/null") << link;
    }
    kill(child, SIGTERM);
    int result = 0;
    ASSERT_EQ(waitpid(child, &result, 0), child);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0);
}

// The daemon started from a terminal (script gives it one) goes on after the terminal is gone:
// it never writes to it, so its log holds no failed console write.
TEST_F(processEntry, daemonStartedFromATerminalWritesNothingToItOnceItIsGone) {
    ASSERT_FALSE(kxtest::findProgram("script").empty()) << "script (bsdutils) is missing";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    kxtest::serverProcess server;
    std::string terminal;
    // script ends with the parent; its terminal closes with it.
    EXPECT_EQ(
        kxtest::runProgram({"script", "-qec",
                            kxtest::serverBinary() + " daemon " + server.configPath(), "/dev/null"},
                           terminal, 20s),
        0)
        << terminal;
    std::smatch found;
    ASSERT_TRUE(
        std::regex_search(terminal, found, std::regex("going daemon with PID \\[(\\d+)\\]")))
        << terminal;
    const pid_t child = static_cast<pid_t>(std::stol(found[1]));
    const std::string log = server.logFilePath();
    EXPECT_TRUE(waitForFileText(log, kxtest::listeningLine(server.portBase())))
        << kxtest::readFile(log);
    // Lines logged after the terminal is gone: a few page requests.
    for (int i = 0; i < 3; ++i) {
        kxtest::rawListener page(server.portBase(),
                                 "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        page.untilClosed();
    }
    kill(child, SIGTERM);
    int result = 0;
    ASSERT_EQ(waitpid(child, &result, 0), child);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0);
    const std::string lines = kxtest::readFile(log);
    EXPECT_EQ(lines.find("Error writing to console"), std::string::npos) << lines;
    EXPECT_NE(lines.find("<***>\tLogger shutdown"), std::string::npos) << lines;
}

// Runs the shell text in the folder with a private, empty /tmp (a mount namespace of its own,
// as unshare gives it), so that the shared default log of the machine is neither seen nor
// touched; the folder, itself in /tmp, stays the working folder. The text names the server
// "$KX": a build that lies in /tmp itself (a checkout there) is linked into the folder first,
// since the private /tmp hides it. The text's output, "unshare" when no such namespace can be
// made here.
std::string withPrivateTmp(const std::string& folder, const std::string& text) {
    const std::string server = kxtest::serverBinary();
    const std::string reachable = server.rfind("/tmp/", 0) == 0
                                      ? "ln -f " + server + " kx_rado2.bin 2>/dev/null || cp " +
                                            server + " kx_rado2.bin || exit 92\nKX=./kx_rado2.bin\n"
                                      : "KX=" + server + "\n";
    std::string output;
    const int status = kxtest::runProgram({"unshare", "--mount", "--map-root-user", "sh", "-c",
                                           "cd " + folder + " || exit 91\n" + reachable +
                                               "mount -t tmpfs tmpfs /tmp || exit 90\n" + text},
                                          output, 60s);
    return status == 90 || output.find("unshare:") == 0 ? "unshare" : output;
}

// Started without a readable configuration, the server writes and rotates no log file: the
// default log in /tmp (here an earlier server's) is left exactly as it was, and the console
// says why the server stopped.
TEST_F(processEntry, withoutAReadableConfigurationNoLogFileIsWrittenOrRotated) {
    const struct {
        const char* name;
        std::string words;
        const char* reason;
    } rows[] = {
        {"a missing file", "/nonexistent-kx-folder/kx_rado2.conf",
         "[MAIN] Passed config file does not exist (check the file path exists)"},
        {"a folder", "/",
         "[MAIN] Cannot read the passed config file `/': it is a folder, not a file"},
        {"no file named", "", "[MAIN] No config file passed"},
    };
    const std::string folder = kxtest::makeTempFolder();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The server runs in the test folder, which the private /tmp hides from everything but
        // its working folder: its outputs go there.
        const std::string listing = withPrivateTmp(
            folder, "printf 'an earlier server\\n' > /tmp/kx_serv.log\n$KX " + row.words +
                        " </dev/null >out.txt 2>err.txt\necho status=$?\nls -A "
                        "/tmp\ncat /tmp/kx_serv.log\n");
        if (listing == "unshare") {
            GTEST_SKIP() << "no private /tmp can be made here (unshare --mount)";
        }
        EXPECT_EQ(listing, "status=254\nkx_serv.log\nan earlier server\n");
        EXPECT_NE(kxtest::readFile(folder + "/err.txt").find(row.reason), std::string::npos)
            << kxtest::readFile(folder + "/err.txt");
    }
    kxtest::removeFolder(folder);
}

// With no file named, a terminal offers the folder's *.conf files; the chosen one names its log
// file, which gets the lines from the load on, and the default log stays untouched.
TEST_F(processEntry, theChosenConfigurationsLogFileGetsTheLinesAndTheDefaultOneNone) {
    ASSERT_FALSE(kxtest::findProgram("script").empty()) << "script (bsdutils) is missing";
    const std::string folder = kxtest::makeTempFolder();
    // Without passwords the start-up stops right after the load, with an error.
    std::ofstream(folder + "/chosen.conf") << "logfile=chosen.log\n";
    std::ofstream(folder + "/answer.txt") << "0\n";
    const std::string listing =
        withPrivateTmp(folder, "printf 'an earlier server\\n' > /tmp/kx_serv.log\n"
                               "script -qec $KX /dev/null <answer.txt >out.txt 2>&1\n"
                               "echo status=$?\nls -A "
                               "/tmp\ncat /tmp/kx_serv.log\n");
    if (listing == "unshare") {
        GTEST_SKIP() << "no private /tmp can be made here (unshare --mount)";
    }
    EXPECT_EQ(listing, "status=254\nkx_serv.log\nan earlier server\n");
    const std::string terminal = kxtest::readFile(folder + "/out.txt");
    EXPECT_NE(terminal.find("[CONFIG]  [0]  :  chosen.conf"), std::string::npos) << terminal;
    const std::string chosen = kxtest::readFile(folder + "/chosen.log");
    EXPECT_NE(chosen.find("[MAIN] Loaded config from ./chosen.conf"), std::string::npos) << chosen;
    EXPECT_NE(chosen.find("[CONFIG] You must specify a password for `adminpassword' and "
                          "`password'."),
              std::string::npos)
        << chosen;
    kxtest::removeFolder(folder);
}

} // namespace
