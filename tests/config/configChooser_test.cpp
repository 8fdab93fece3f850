// The console chooser, with standard input replaced by a pseudo-terminal the test types into
// (or by a pipe, to show that without a terminal nothing is asked).
#include "config/config.h"

#include "configTestSupport.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Standard input comes from a new pseudo-terminal while the object lives.
class terminalInput {
public:
    // The old standard input is duplicated before it is replaced, so the destructor can bring it
    // back. If openpty fails, m_master stays -1 and ok() returns false.
    terminalInput() {
        m_saved = ::dup(STDIN_FILENO);
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) == 0) {
            ::dup2(m_slave, STDIN_FILENO);
        }
    }
    // Standard input is restored first, so that descriptor 0 no longer refers to the terminal when
    // its two ends are closed.
    ~terminalInput() {
        ::dup2(m_saved, STDIN_FILENO);
        ::close(m_saved);
        ::close(m_slave);
        ::close(m_master);
    }
    // A copy would restore standard input and close the same descriptors a second time.
    terminalInput(terminalInput const&) = delete;
    terminalInput& operator=(terminalInput const&) = delete;

    bool ok() const { return m_master >= 0 && ::isatty(STDIN_FILENO); }
    // Typed text; "\x04" at the start of a line ends the input.
    void type(std::string const& text) const {
        // The text is written before the chooser runs and waits in the terminal until it is read.
        // A fatal assertion needs a function that returns void, as this one does.
        ASSERT_EQ(::write(m_master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

private:
    int m_saved = -1;
    int m_master = -1;
    int m_slave = -1;
};

class configChooser : public ::testing::Test {
protected:
    // Each file sets portbase to the length of its own name, 6 for "b.conf", so a test can see
    // that the chosen file was really loaded.
    void makeFiles(std::vector<std::string> const& names) {
        for (auto const& name : names) {
            tempFolder::write(folder / name, "portbase=" + std::to_string(name.size()) + "\n");
        }
    }

    tempFolder folder;
};

// Captured lines start with the level letter and a space, so "I " is an empty line at information
// level.
std::vector<std::string> const intro = {
    "I ",
    "I [CONFIG] Choose one of the detected config file(s) to load or enter `x' to abort this "
    "instance:",
    "I [CONFIG] Note: Press `Enter' after choosing the config file desired.",
};

// Numbers start at 0 and an empty line stands on both sides of the files: two names give 3 + 1 + 2
// + 1 = 7 lines.
std::vector<std::string> listing(std::vector<std::string> const& names) {
    std::vector<std::string> lines = intro;
    lines.push_back("I ");
    for (std::size_t i = 0; i < names.size(); ++i) {
        lines.push_back("I [CONFIG]  [" + std::to_string(i) + "]  :  " + names[i]);
    }
    lines.push_back("I ");
    return lines;
}

std::string const invalid = "I [CONFIG] You have entered an invalid option. Please enter a "
                            "number matching the config file required.";

TEST_F(configChooser, answersPickByTheirFirstByte) {
    struct row {
        char const* typed;
        bool result;
        std::vector<std::string> after; // lines after the listing
    };
    // With two files, "12" picks 1 by its first digit and leading spaces are skipped. An answer
    // out of range, or a capital X, is called invalid and asked again; a small x aborts with a
    // line, the end of input without one.
    std::vector<row> const rows = {
        {"1\n", true, {}},
        {"12\n", true, {}},
        {"  1abc\n", true, {}},
        {"5\n1\n", true, {invalid}},
        {"X\nxyz\n", false, {invalid, "E [CONFIG] Aborting at user request."}},
        {"\x04", false, {}},
    };
    // The files are created in reverse order, so the listing has to come from sorting.
    makeFiles({"b.conf", "a.conf"});
    // The chooser looks in the current folder and gives the chosen path relative to it, as in
    // "./b.conf".
    workingDirectory here(folder.path());
    ASSERT_TRUE(here.ok());
    for (auto const& r : rows) {
        // Each row gets its own terminal, so that unread text of one row cannot answer the next.
        terminalInput input;
        ASSERT_TRUE(input.ok());
        input.type(r.typed);
        config c;
        logCapture log;
        EXPECT_EQ(c.promptForConfigFile(false), r.result) << r.typed;
        std::vector<std::string> expected = listing({"a.conf", "b.conf"});
        expected.insert(expected.end(), r.after.begin(), r.after.end());
        EXPECT_EQ(log.lines(), expected) << r.typed;
        if (r.result) {
            EXPECT_EQ(c.confFile(), "./b.conf");
            EXPECT_EQ(c.portBase(), 6);
        }
    }
}

TEST_F(configChooser, showsOnlyTheFirstTenFiles) {
    std::vector<std::string> names;
    // The letters a to l make 12 files, two more than are shown.
    for (char c = 'a'; c <= 'l'; ++c) {
        names.push_back(std::string(1, c) + ".conf");
    }
    makeFiles(names);
    workingDirectory here(folder.path());
    terminalInput input;
    ASSERT_TRUE(input.ok());
    // The last number shown is 9, which is the tenth file, j.conf.
    input.type("9\n");
    config c;
    logCapture log;
    EXPECT_TRUE(c.promptForConfigFile(false));
    EXPECT_EQ(c.confFile(), "./j.conf");
    std::vector<std::string> expected = intro;
    expected.push_back("I [CONFIG]       Only the first 10 config files detected will be shown.");
    auto const shown = listing(std::vector<std::string>(names.begin(), names.begin() + 10));
    // The note about ten files stands between the introduction and the list, so the introduction
    // that listing() puts in front is skipped here.
    expected.insert(expected.end(), shown.begin() + intro.size(), shown.end());
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(configChooser, noFilesAborts) {
    workingDirectory here(folder.path());
    // A terminal is present, so the refusal comes from the missing files and not from missing
    // input.
    terminalInput input;
    ASSERT_TRUE(input.ok());
    config c;
    logCapture log;
    EXPECT_FALSE(c.promptForConfigFile(false));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "E [CONFIG] Aborting as no config files (*.conf) could be found."});
}

TEST_F(configChooser, daemonOrNoTerminalAsksNothing) {
    makeFiles({"a.conf"});
    workingDirectory here(folder.path());
    {
        terminalInput input;
        ASSERT_TRUE(input.ok());
        // A valid answer is waiting, so a chooser that asked in daemon mode would pick a.conf and
        // return true.
        input.type("0\n");
        config c;
        logCapture log;
        EXPECT_FALSE(c.promptForConfigFile(true));
        EXPECT_TRUE(log.lines().empty());
    }
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // The pipe holds the same valid answer, but it is not a terminal.
    ASSERT_EQ(::write(pipeEnds[1], "0\n", 2), 2);
    int const saved = ::dup(STDIN_FILENO);
    ::dup2(pipeEnds[0], STDIN_FILENO);
    config c;
    logCapture log;
    // Standard input is put back before the checks that follow, so a failing one cannot leave the
    // pipe in its place.
    bool const chosen = c.promptForConfigFile(false);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    char left[2] = {0};
    EXPECT_EQ(::read(pipeEnds[0], left, 2), 2); // standard input was not read
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_FALSE(chosen);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(c.confFile().empty());
}

} // namespace
