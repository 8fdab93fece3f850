// The configuration file reader and load: one fixture file with its includes checked against a
// table of stored values and the deferred messages; include loops and depth; the derived log
// switch; parseArgs; long lines.
#include "config/config.h"
#include "foundation/fileUtil.h"

#include "configTestSupport.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(configReader, fixtureFileIsReadIntoTheOptions) {
    tempFolder folder;
    std::string const dir = folder.path();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(::mkdir((dir + "/inc").c_str(), 0700), 0);
    // Written b first: matches are read in sorted order, not in the directory's order.
    tempFolder::write(dir + "/inc/b.conf", "ripfile=$/rip\n"
                                           "ypport=9100\n"
                                           "maxuser=50\n"
                                           "streamid_2=2\n");
    // Being read first, this file sets the option that b.conf then overrides: yport and ypport are
    // two names for one option, and both give 9100 afterwards. Its unique applies to its own
    // banfile, but not to the ripfile in b.conf, which keeps its "$".
    tempFolder::write(dir + "/inc/a.conf", "yport=9000\n"
                                           "nosuchkey=1\n"
                                           "unique=/inc\n"
                                           "banfile=$/ban\n");
    std::string const main = "\xEF\xBB\xBFportbase=9000\n"    // 1: byte-order mark
                             "; comment\n"                    // 2
                             "# comment\n"                    // 3
                             "[global]\n"                     // 4
                             "   # indented comment\n"        // 5
                             " \t \n"                         // 6
                             "abc\n"                          // 7: no "="
                             "title = a = b\n"                // 8: not a key
                             "TitleFormat = Radio One \n"     // 9
                             "streampath_2=/radio\n"          // 10
                             "streampath=/one\n"              // 11
                             "PortBase_7=9100\n"              // 12: index ignored
                             "StreamMaxUser_ 3 =  7\r\n"      // 13
                             "streamid_0=5\n"                 // 14: refused
                             "streamid_1025=5\n"              // 15: refused
                             "streamid_-2=5\n"                // 16: refused
                             "streamid_=5\n"                  // 17: refused
                             "unique=/srv/a\n"                // 18
                             "logfile=$/log.txt\n"            // 19
                             "w3clog=$x$y\n"                  // 20
                             "urlformat=$x\n"                 // 21: no replacement
                             "include=@DIR@/inc/*.conf\n"     // 22
                             "include=@DIR@/none/*.conf\n"    // 23: no match
                             "introfile=$/intro\n"            // 24
                             "maxuser=60\n"                   // 25: overrides b.conf
                             "metainterval\r4096\r\r\n"       // 26: CR separates
                             "specialfiletmpdir=/var/tmp/\n"; // 27
    std::string text = main;
    // Each mark is replaced by the real folder. The loop ends when find() meets no further mark,
    // here after the two include lines.
    for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) {
        text.replace(at, 5, dir);
    }
    tempFolder::write(dir + "/main.conf", text);

    config c;
    // Refused lines do not make the load fail; they only leave messages, which are checked at the
    // end.
    ASSERT_TRUE(c.load(dir + "/main.conf"));

    struct row {
        char const* key;
        unsigned long index;
        std::string value;
    };
    row const rows[] = {
        {"portbase", 0, "9100"},
        {"titleformat", 0, "Radio One"},
        {"streampath", 2, "/radio"},
        {"streampath", 1, "/one"},
        {"streammaxuser", 3, "7"},
        {"unique", 0, "/inc"}, // the stored option is the last one read
        {"logfile", 0, "/srv/a/log.txt"},
        {"w3clog", 0, "/srv/ax$y"},
        {"urlformat", 0, "$x"},
        {"banfile", 0, "/inc/ban"},
        {"ripfile", 0, "$/rip"},
        {"ypport", 0, "9100"},
        {"yport", 0, "9100"},
        {"streamid", 2, "2"},
        {"introfile", 0, "/srv/a/intro"},
        {"maxuser", 0, "60"},
        {"metainterval", 0, "4096"},
        {"specialfiletmpdir", 0, "/var/tmp/"},
        {"include", 0, ""},
        {"log", 0, "1"},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(fetchOption(c, r.key, r.index), r.value) << r.key << "_" << r.index;
    }
    EXPECT_EQ(c.count_stream_ID(), 3u);
    EXPECT_FALSE(c.read_stream_ID(1));
    // The path stays that of the main file after the includes have been read.
    EXPECT_EQ(c.confFile().hideAsString(), dir + "/main.conf");

    std::string const index = " (must be 1 to 1024)";
    EXPECT_EQ(asStrings(c.deferredLogMessages()),
              (std::vector<std::string>{
                  "[CONFIG] Invalid statement on line 7",
                  "[CONFIG] Invalid item on line 8: `title' is not an option",
                  "[CONFIG] Invalid stream index on line 14" + index,
                  "[CONFIG] Invalid stream index on line 15" + index,
                  "[CONFIG] Invalid stream index on line 16" + index,
                  "[CONFIG] Invalid stream index on line 17" + index,
                  "[CONFIG] Invalid item on line 2 of `" + fileUtil::realPath(dir + "/inc/a.conf") +
                      "': `nosuchkey' is not an option",
              }));
}

TEST(configReader, byteOrderMarkBeforeACommentIsAStatement) {
    tempFolder folder;
    // In the fixture above, the mark before portbase is accepted. Here the line does not count as
    // a comment, because "#" is not its first byte, and without a separator it is reported as a
    // statement.
    tempFolder::write(folder / "a.conf", "\xEF\xBB\xBF# comment\n");
    config c;
    ASSERT_TRUE(c.load(folder / "a.conf"));
    EXPECT_EQ(asStrings(c.deferredLogMessages()),
              std::vector<std::string>{"[CONFIG] Invalid statement on line 1"});
}

// A time-out below one second would end every wait at once: the default stands in.
TEST(configReader, timeOutsBelowOneSecondAreRefused) {
    tempFolder folder;
    tempFolder::write(folder / "a.conf", "autodumpsourcetime=0\n"
                                         "streamautodumpsourcetime_2=-5\n"
                                         "yptimeout=soon\n"
                                         "streamautodumpsourcetime_3=1\n"
                                         "ypreportinterval=0\n");
    config c;
    ASSERT_TRUE(c.load(folder / "a.conf"));
    // The refused value goes in front of this text and the default after it, as in "(0; a time-out
    // must be 1 second or more) - using the default 30".
    std::string const rule = "; a time-out must be 1 second or more) - using the default ";
    EXPECT_EQ(asStrings(c.deferredLogMessages()),
              (std::vector<std::string>{
                  "[CONFIG] Invalid value for autodumpsourcetime on line 1 (0" + rule + "30",
                  "[CONFIG] Invalid value for streamautodumpsourcetime on line 2 (-5" + rule + "30",
              }));
    // A value that is no number at all goes to the separate list of value errors, not to the
    // deferred messages. The load still succeeds, and yptimeout keeps its default of 60.
    EXPECT_EQ(asStrings(c.valueErrors()),
              std::vector<std::string>{
                  "[CONFIG] Invalid value for yptimeout on line 3: `soon' must be a whole number"});
    EXPECT_EQ(c.autoDumpSourceTime(), 30);
    EXPECT_EQ(c.stream_autoDumpSourceTime(2), 30);
    EXPECT_EQ(c.ypTimeout(), 60);
    // One second is the smallest value that is accepted.
    EXPECT_EQ(c.stream_autoDumpSourceTime(3), 1);
    EXPECT_EQ(c.ypReportInterval(), 0) << "not a time-out";
}

// A file that exists but cannot be read, and a folder, say so instead of "Could not find". The
// unreadable file is read by an ordinary user (root reads any file): a child that gives up root.
TEST(configReader, unreadableFileAndFolderSayWhy) {
    tempFolder folder;
    tempFolder::write(folder / "locked.conf", "portbase=9000\n");
    // Mode 0 takes the read permission from everyone, the owner included; only root can still open
    // the file.
    ASSERT_EQ(::chmod((folder / "locked.conf").c_str(), 0), 0);
    // Other users must be able to enter the folder, so that the child below is refused by the file
    // itself.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    config c;
    EXPECT_FALSE(c.load(folder.path()));
    EXPECT_EQ(asStrings(c.deferredLogMessages()),
              std::vector<std::string>{"[CONFIG] Cannot read `" + folder.path() +
                                       "': it is a folder, not a file - will now prompt for a "
                                       "config file to load"});
    EXPECT_EQ(c.unreadableReason(folder.path()), "it is a folder, not a file");
    // A missing file gives no reason, which keeps it apart from a file that exists but cannot be
    // read.
    EXPECT_EQ(c.unreadableReason(folder / "missing.conf"), "");

    // Root is given up in a child process because setuid called by root cannot be taken back; the
    // test process keeps its own rights.
    const pid_t child = fork();
    if (child == 0) {
        // The group has to change first: after setuid the process would no longer be allowed to
        // change it. A child that does not run as root skips both calls.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            _exit(3);
        }
        // A new object starts without messages, while c already holds the one about the folder.
        config locked;
        bool const refused = !locked.load(folder / "locked.conf");
        std::vector<std::string> const expected{"[CONFIG] Cannot read `" + folder / "locked.conf" +
                                                "': Permission denied - will now prompt for a "
                                                "config file to load"};
        // A failed expectation in the child would not reach the parent, so the outcome travels in
        // the exit code. _exit() ends the child without running the exit handlers it inherited
        // from the test program.
        _exit(refused && asStrings(locked.deferredLogMessages()) == expected &&
                      locked.unreadableReason(folder / "locked.conf") == "Permission denied"
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not give up root";
}

TEST(configReader, missingFileIsReportedAndKeptAsThePath) {
    tempFolder folder;
    config c;
    EXPECT_FALSE(c.load(folder / "missing.conf"));
    EXPECT_FALSE(c.fileReadable(folder / "missing.conf"));
    // The path is stored even though nothing could be read from it.
    EXPECT_EQ(c.confFile().hideAsString(), folder / "missing.conf");
    EXPECT_EQ(asStrings(c.deferredLogMessages()),
              std::vector<std::string>{"[CONFIG] Could not find `" + folder / "missing.conf" +
                                       "' - will now prompt for a config file to load"});
}

// Only a file that was read counts as loaded; a folder opens but holds no configuration.
TEST(configReader, loadedTellsWhetherTheLastLoadReadAFile) {
    tempFolder folder;
    tempFolder::write(folder / "a.conf", "portbase=9000\n");
    // The order of the rows matters, because one object loads them all: the second missing file
    // shows that loaded() goes back to false after a success. The row with an empty name is the
    // folder itself.
    const struct {
        std::string path;
        bool loaded;
    } rows[] = {
        {folder / "missing.conf", false},
        {folder / "", false},
        {folder / "a.conf", true},
        {folder / "missing.conf", false},
    };
    config c;
    EXPECT_FALSE(c.loaded()) << "before any load";
    for (const auto& row : rows) {
        EXPECT_EQ(c.load(row.path), row.loaded) << row.path;
        EXPECT_EQ(c.loaded(), row.loaded) << row.path;
        EXPECT_EQ(c.fileReadable(row.path), row.loaded) << row.path;
    }
}

TEST(configReader, includeLoopIsSkipped) {
    tempFolder folder;
    std::string const dir = folder.path();
    // main.conf's pattern matches main.conf itself; other.conf includes main.conf again.
    tempFolder::write(dir + "/main.conf", "include=" + dir + "/*.conf\nportbase=1\n");
    // The pattern in main.conf gives main.conf, which is skipped, and other.conf, whose own
    // include of main.conf is skipped as well. That makes two messages. The lines after each
    // include are still read, so both maxuser and portbase arrive.
    tempFolder::write(dir + "/other.conf", "include=" + dir + "/main.conf\nmaxuser=5\n");
    config c;
    ASSERT_TRUE(c.load(dir + "/main.conf"));
    EXPECT_EQ(c.portBase(), 1);
    EXPECT_EQ(c.maxUser(), 5u);
    std::string const again = "' - the file is already being read";
    EXPECT_EQ(asStrings(c.deferredLogMessages()),
              (std::vector<std::string>{
                  "[CONFIG] Skipping include of `" + dir + "/main.conf" + again,
                  "[CONFIG] Skipping include of `" + dir + "/main.conf" + again,
              }));
}

TEST(configReader, includeDepthIsBounded) {
    tempFolder folder;
    std::string const dir = folder.path();
    // Each file includes the next one before it sets maxuser, so the values are stored from the
    // inside out: 15 from f15 first, then 14, down to 0 from f0. A value other than 0 would mean
    // that an outer file was not read to its end.
    for (int i = 0; i < 20; ++i) {
        tempFolder::write(dir + "/f" + std::to_string(i) + ".conf",
                          "include=" + dir + "/f" + std::to_string(i + 1) +
                              ".conf\nmaxuser=" + std::to_string(i) + "\n");
    }
    config c;
    ASSERT_TRUE(c.load(dir + "/f0.conf"));
    // f0 to f15 are read (16 files); the include of f16 is skipped, and f0's line wins last.
    EXPECT_EQ(c.maxUser(), 0u);
    EXPECT_EQ(asStrings(c.deferredLogMessages()),
              std::vector<std::string>{"[CONFIG] Skipping include of `" + dir +
                                       "/f16.conf' - includes nest deeper than 16 files"});
}

TEST(configReader, uniqueIsNotInheritedByIncludes) {
    tempFolder folder;
    std::string const dir = folder.path();
    tempFolder::write(dir + "/inner.conf", "banfile=$/b\n");
    tempFolder::write(dir + "/main.conf", "unique=" + dir + "\ninclude=$/inner.conf\n");
    config c;
    ASSERT_TRUE(c.load(dir + "/main.conf"));
    // The "$" in the include line was replaced by the unique of main.conf, but inner.conf has none
    // of its own, so its "$" stays as written and no message is left.
    EXPECT_EQ(c.banFile(), "$/b");
    EXPECT_TRUE(c.deferredLogMessages().empty());
}

TEST(configReader, logSwitchIsDerivedFromLogfile) {
    struct row {
        char const* file;
        bool log;
        char const* effectiveLogFile;
        bool screen;
    };
    // Without a logfile line the default path is used and log=0 has no effect; with one, log=0
    // turns logging off. An empty name, "none" and "/dev/null" in upper or lower case turn it off
    // too. Screen output can be switched off alone with screenlog=0, but screenlog=1 does not
    // bring it back while logging is off.
    row const rows[] = {
        {"", true, "/tmp/kx_serv.log", true},
        {"log=0\n", true, "/tmp/kx_serv.log", true},
        {"log=0\nlogfile=/x.log\n", false, "", false},
        {"logfile=/x.log\n", true, "/x.log", true},
        {"logfile=NONE\n", false, "", false},
        {"logfile=\n", false, "", false},
        {"logfile=/Dev/Null\n", false, "", false},
        {"screenlog=0\nlogfile=/x.log\n", true, "/x.log", false},
        {"screenlog=1\nlogfile=none\n", false, "", false},
    };
    for (auto const& r : rows) {
        tempFolder folder;
        tempFolder::write(folder / "a.conf", r.file);
        // A load does not clear earlier values, so each row needs a new object.
        config c;
        ASSERT_TRUE(c.load(folder / "a.conf"));
        EXPECT_EQ(c._log(), r.log) << r.file;
        EXPECT_EQ(c.effectiveLogFile(), r.effectiveLogFile) << r.file;
        EXPECT_EQ(c.screenLogEnabled(), r.screen) << r.file;
    }
}

TEST(configReader, parseArgsLoadsTheFirstWord) {
    tempFolder folder;
    tempFolder::write(folder / "a.conf", "portbase=8100\n");
    config c;
    // The first word is loaded as the configuration path, and the words after it come back to the
    // caller.
    auto const rest = c.parseArgs({uniString::utf8(folder / "a.conf"), "x"});
    EXPECT_EQ(asStrings(rest), std::vector<std::string>{"x"});
    EXPECT_EQ(c.portBase(), 8100);

    // Without any word nothing is loaded, and the path stays empty.
    config empty;
    EXPECT_TRUE(empty.parseArgs({}).empty());
    EXPECT_TRUE(empty.confFile().empty());
}

TEST(configReader, longLineIsReadInPieces) {
    tempFolder folder;
    // "urlformat=" has 10 bytes and the value 4085, which fills one piece of 4095 bytes exactly.
    // The rest of the same line, "portbase=1234", is then read as a statement of its own.
    std::string const first = "urlformat=" + std::string(4085, 'a'); // 4095 bytes
    tempFolder::write(folder / "a.conf", first + "portbase=1234\nabc\n");
    config c;
    ASSERT_TRUE(c.load(folder / "a.conf"));
    EXPECT_EQ(c.urlFormat().size(), 4085u);
    EXPECT_EQ(c.portBase(), 1234);
    EXPECT_EQ(asStrings(c.deferredLogMessages()),
              std::vector<std::string>{"[CONFIG] Invalid statement on line 3"});
}

TEST(configReader, loadDoesNotClearAndMessagesAccumulate) {
    tempFolder folder;
    tempFolder::write(folder / "a.conf", "portbase=8100\nbad\n");
    tempFolder::write(folder / "b.conf", "maxuser=3\nbad\n");
    config c;
    // Both files go into the same object. The portbase from the first stays because the second
    // does not set it, and each file adds one message for its "bad" line.
    ASSERT_TRUE(c.load(folder / "a.conf"));
    ASSERT_TRUE(c.load(folder / "b.conf"));
    EXPECT_EQ(c.portBase(), 8100);
    EXPECT_EQ(c.maxUser(), 3u);
    EXPECT_EQ(c.deferredLogMessages().size(), 2u);
    // The stored path is that of the last load.
    EXPECT_EQ(c.confFile().hideAsString(), folder / "b.conf");
}

} // namespace

namespace {

TEST(configReader, exampleConfigurationReadsCleanly) {
    config c;
    // The shipped example has to load without a single message, so an option that is renamed or
    // gets a stricter rule shows up here.
    ASSERT_TRUE(c.load(std::string(KX_SOURCE_DIR) + "/examples/kx_rado2.conf"));
    EXPECT_TRUE(c.deferredLogMessages().empty());
    EXPECT_EQ(c.ypAddr(), "yp.invalid");
    EXPECT_EQ(c.getStreamConfigs().size(), 1u);
    EXPECT_TRUE(c.requireStreamConfigs()) << "a source password alone creates no stream";
    EXPECT_EQ(c.logFile(), "kx_serv.log") << "the log stays in the folder the server runs in";
}

// The shipped systemd unit runs the server in the foreground on an absolute configuration path
// as a user of its own.
TEST(configReader, exampleServiceUnitRunsTheServerUnprivileged) {
    std::ifstream unit(std::string(KX_SOURCE_DIR) + "/examples/kx_rado2.service");
    ASSERT_TRUE(unit) << "examples/kx_rado2.service is missing";
    std::string line;
    std::string execStart;
    std::string user;
    while (std::getline(unit, line)) {
        // Searching backwards from position 0 can match only at the start of the line. The 10 and
        // the 5 below are the lengths of "ExecStart=" and "User=".
        if (line.rfind("ExecStart=", 0) == 0) {
            execStart = line.substr(10);
        } else if (line.rfind("User=", 0) == 0) {
            user = line.substr(5);
        }
    }
    // The slash directly after "run " makes sure that the configuration path is absolute.
    EXPECT_NE(execStart.find("kx_rado2 run /"), std::string::npos) << execStart;
    // Without a User line this string stays empty, and systemd would run a system service as root.
    EXPECT_FALSE(user.empty());
    EXPECT_NE(user, "root");
}

} // namespace
