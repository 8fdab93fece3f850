// Tests of the rotating log file element with a settable clock: rotation at creation and after
// the interval, backup names, refusal of planted links, and failures of disk and folder.
#include "foundation/fileLogger_element.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/logger.h"
#include "support/consoleCapture.h"
#include "support/tempFolder.h"

using ZELT_logger::fileLogger_element;
using ZELT_logger::message;

namespace {

// Drives a file log element with a clock that the fixture keeps in a plain variable, so a day of
// 24 * 60 * 60 * 1000 milliseconds passes by assignment. Tests prepare files in a temporary
// folder, make an element, which may rotate at once, then log and compare the files with the
// rendered messages. Two tests run the element inside a messageThread next to a console element,
// to see that a failed write becomes an error line there and that later messages are still
// handled.
constexpr int day = 86400000;
constexpr int64_t startTick = 1700000000000LL; // a present-day clock, far beyond 32 bits

// Expected file contents are built by joining these strings with nothing between them, so the line
// end has to be part of what logLine gives.
std::string line(const message& m) {
    return ZELT_logger::logLine(m).hideAsString();
}

class fileLoggerTest : public ::testing::Test {
protected:
    // The clock lambda captures the fixture, so assigning now reaches an element that already
    // exists, and an element must not outlive its test.
    std::unique_ptr<fileLogger_element> make(const std::string& path, int backups = 5) {
        return std::unique_ptr<fileLogger_element>(
            new fileLogger_element("kx_rado2", path, day, backups, [this] { return now; }));
    }
    // Turns the outcome of creation into a string: the exception's text, or "opened" when there is
    // none. The element is destroyed at once, but the file it made stays for later checks.
    std::string openError(const std::string& path) {
        try {
            make(path);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "opened";
    }

    tempFolder dir;
    int64_t now = startTick;
};

} // namespace

TEST_F(fileLoggerTest, backupNamesFollowTheLastDotOfThePath) {
    // The element opens its log when it is made, so the folder of the third row has to exist.
    ASSERT_EQ(0, mkdir((dir / "log.d").c_str(), 0700));
    struct row {
        std::string path, first, fifth;
    };
    // The number goes in front of the last dot of the whole path, even if that dot is in a folder
    // name: log.d/server becomes log_1.d/server. A path without a dot gets one at the end, as in
    // serverlog_1.
    const row rows[] = {
        {dir / "kx_serv.log", dir / "kx_serv_1.log", dir / "kx_serv_5.log"},
        {dir / "serverlog", dir / "serverlog_1.", dir / "serverlog_5."},
        {dir / "log.d/server", dir / "log_1.d/server", dir / "log_5.d/server"},
    };
    for (const row& r : rows) {
        auto element = make(r.path);
        EXPECT_EQ(r.first, element->backupName(1).hideAsString());
        EXPECT_EQ(r.fifth, element->backupName(5).hideAsString());
    }
}

// An empty log holds nothing worth a backup: no start leaves empty files behind, and the
// backups keep their places.
TEST_F(fileLoggerTest, creationWithoutALogFileLeavesNoEmptyBackup) {
    const std::string path = dir / "kx_serv.log";
    auto element = make(path);
    EXPECT_FALSE(tempFolder::exists(dir / "kx_serv_1.log"));
    const message record = message::makeInfo("hello");
    element->log(record);
    EXPECT_EQ(line(record), tempFolder::read(path));
}

TEST_F(fileLoggerTest, anEmptyLogIsKeptAndTheBackupsStayWhereTheyAre) {
    const std::string path = dir / "kx_serv.log";
    tempFolder::write(path, "");
    // Gives the backup some content, so that a shift would show as B1 turning up in kx_serv_2.log.
    tempFolder::write(dir / "kx_serv_1.log", "B1");
    auto element = make(path);
    EXPECT_EQ("B1", tempFolder::read(dir / "kx_serv_1.log"));
    EXPECT_FALSE(tempFolder::exists(dir / "kx_serv_2.log"));
}

TEST_F(fileLoggerTest, eachStartShiftsTheBackupsAndDropsTheOldest) {
    const std::string path = dir / "kx_serv.log";
    tempFolder::write(path, "L0");
    for (int i = 1; i <= 5; ++i)
        tempFolder::write(dir / ("kx_serv_" + std::to_string(i) + ".log"), "B" + std::to_string(i));
    auto element = make(path);
    // Entry i - 1 is what backup i should hold: the old log becomes number 1, B1 to B4 move up one
    // place and B5 is dropped.
    const char* expected[] = {"L0", "B1", "B2", "B3", "B4"};
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(expected[i - 1],
                  tempFolder::read(dir / ("kx_serv_" + std::to_string(i) + ".log")));
    EXPECT_FALSE(tempFolder::exists(dir / "kx_serv_6.log"));
    // The shift moved the old log away, so a new empty one stands under its name.
    EXPECT_EQ("", tempFolder::read(path));
}

TEST_F(fileLoggerTest, namesWithoutSuffixAndWithADottedFolderRotate) {
    tempFolder::write(dir / "serverlog", "old plain\n");
    // Making the element is enough to rotate, since the log already holds text; the element itself
    // is dropped at the end of the statement.
    make(dir / "serverlog");
    EXPECT_EQ("old plain\n", tempFolder::read(dir / "serverlog_1."));

    ASSERT_EQ(0, mkdir((dir / "log.d").c_str(), 0700));
    // The backup of log.d/server lands in log_1.d, a different folder, and renaming a file does
    // not create folders.
    ASSERT_EQ(0, mkdir((dir / "log_1.d").c_str(), 0700));
    tempFolder::write(dir / "log.d/server", "old dotted\n");
    make(dir / "log.d/server");
    EXPECT_EQ("old dotted\n", tempFolder::read(dir / "log_1.d/server"));
    EXPECT_EQ("", tempFolder::read(dir / "log.d/server"));
}

TEST_F(fileLoggerTest, rotatesOnlyAfterMoreThanTheInterval) {
    const std::string path = dir / "kx_serv.log";
    auto element = make(path);
    const message first = message::makeInfo("first");
    const message onTheDot = message::makeInfo("exactly one day later");
    const message after = message::makeInfo("one day and a millisecond later");
    element->log(first);
    // Exactly the interval has passed, which is not more than the interval, so the line still goes
    // to the same file.
    now = startTick + day;
    element->log(onTheDot);
    EXPECT_EQ(line(first) + line(onTheDot), tempFolder::read(path));
    now = startTick + day + 1;
    element->log(after);
    EXPECT_EQ(line(after), tempFolder::read(path)); // the new file starts with the line
    EXPECT_EQ(line(first) + line(onTheDot), tempFolder::read(dir / "kx_serv_1.log"));
    EXPECT_EQ("", tempFolder::read(dir / "kx_serv_2.log")); // the file of the creation

    // The interval counts from the last rotation.
    now = startTick + 2 * static_cast<int64_t>(day);
    // The last rotation was at startTick + day + 1, so 86399999 milliseconds have passed, one less
    // than the interval, and the line is appended. Counted from the creation, two days would have
    // gone by and the file would rotate.
    element->log(first);
    EXPECT_EQ(line(after) + line(first), tempFolder::read(path));
}

TEST_F(fileLoggerTest, clockSetBackRotates) {
    const std::string path = dir / "kx_serv.log";
    auto element = make(path);
    const message before = message::makeInfo("before");
    const message afterwards = message::makeInfo("after the clock went back");
    element->log(before);
    // One millisecond back is enough. If a negative difference merely counted as less than the
    // interval, a clock set far back would hold off the next rotation until it had caught up.
    now = startTick - 1;
    element->log(afterwards);
    EXPECT_EQ(line(afterwards), tempFolder::read(path));
    EXPECT_EQ(line(before), tempFolder::read(dir / "kx_serv_1.log"));
}

TEST_F(fileLoggerTest, withoutBackupsTheFileKeepsEveryLine) {
    const std::string path = dir / "kx_serv.log";
    tempFolder::write(path, "kept\n");
    // A backup count of 0 turns rotation off, here at creation with a log that already has
    // content.
    auto element = make(path, 0);
    const message record = message::makeInfo("more");
    // Three intervals pass, which would rotate the file if there were backups.
    now += 3 * static_cast<int64_t>(day);
    element->log(record);
    // A direct call has to leave the file alone as well.
    element->rotate();
    element->log(record);
    EXPECT_EQ("kept\n" + line(record) + line(record), tempFolder::read(path));
    EXPECT_FALSE(tempFolder::exists(dir / "kx_serv_1.log"));
}

TEST_F(fileLoggerTest, leavesTheUmaskAloneAndCreatesTheFileWithGroupAccess) {
    const mode_t previous = umask(022);
    make(dir / "kx_serv.log");
    // umask can be read only by setting it, so this call restores the old mask and returns the one
    // in force after creation.
    const mode_t after = umask(previous);
    EXPECT_EQ(022u, after);
    struct stat info {};
    ASSERT_EQ(0, stat((dir / "kx_serv.log").c_str(), &info));
    // A mask of 022 takes nothing from 0640, so the result is the mode the element asked for;
    // asking for 0666 would have given 0644.
    EXPECT_EQ(0640u, info.st_mode & 0777);
}

TEST_F(fileLoggerTest, refusesWhatIsNotARegularFile) {
    const std::string target = dir / "precious";
    // The link below points here, so a write or truncation that followed it would change this
    // text.
    tempFolder::write(target, "untouched");
    ASSERT_EQ(0, symlink(target.c_str(), (dir / "link.log").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "fifo.log").c_str(), 0600));
    ASSERT_EQ(0, mkdir((dir / "folder.log").c_str(), 0700));
    for (const std::string name : {"link.log", "fifo.log", "folder.log", "missing/kx.log"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ("logger could not open file " + (dir / name), openError(dir / name));
        // Opening a FIFO for writing normally blocks until a reader appears, so the refusal also
        // has to be quick.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << name;
    }
    EXPECT_EQ("untouched", tempFolder::read(target));
}

// A log file that someone else prepared in its (often world-writable) folder is not taken over:
// an empty file of another user's, or one others may write, is refused and left as it was. The
// server's own file of mode 0644 or 0600 is used, and so is one its group may write (0660, the
// mode log files are often given for an operators' group); a new file made under a umask of 0
// is one the next start accepts.
TEST_F(fileLoggerTest, refusesAFileOfAnotherUserOrOneOthersMayWrite) {
    const struct {
        const char* name;
        mode_t mode;
        bool otherOwner;
        const char* reason; // empty: accepted
    } rows[] = {
        {"open to all", 0666, false, "others may write it (mode 0666)"},
        {"others may write", 0602, false, "others may write it (mode 0602)"},
        {"group and others may write", 0662, false, "others may write it (mode 0662)"},
        {"group may write", 0620, false, ""},
        {"shared with the group", 0660, false, ""},
        {"another user's", 0644, true, "it belongs to user 65534, not to this server's user 0"},
        {"own, others read", 0644, false, ""},
        {"own, private", 0600, false, ""},
    };
    for (const auto& row : rows) {
        // The expected reason names user 0 as the server's user, which fits because this row runs
        // only as root.
        if (row.otherOwner && geteuid() != 0) {
            continue; // only root can give a file away
        }
        const std::string path = dir / (std::string(row.name) + ".log");
        tempFolder::write(path, "");
        // Set explicitly, because the umask may have removed bits from the mode when the file was
        // written.
        ASSERT_EQ(0, chmod(path.c_str(), row.mode));
        if (row.otherOwner) {
            ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
        }
        const std::string failure = openError(path);
        struct stat info {};
        ASSERT_EQ(0, stat(path.c_str(), &info));
        if (*row.reason) {
            EXPECT_EQ("logger could not open file " + path + ": " + row.reason, failure)
                << row.name;
            // Compares the special bits too: a refused file must not have been given another mode.
            EXPECT_EQ(row.mode, info.st_mode & 07777) << row.name;
        } else {
            EXPECT_EQ("opened", failure) << row.name;
        }
    }
    // With a mask of 0 the new file gets exactly the mode the element requests, and opening it
    // again shows that this mode passes the element's own check.
    const mode_t previous = umask(0);
    make(dir / "fresh.log");
    umask(previous);
    EXPECT_EQ("opened", openError(dir / "fresh.log"));
}

TEST_F(fileLoggerTest, removedFolderIsReportedOnTheConsoleAndLoggingGoesOn) {
    tempFolder other;
    ASSERT_EQ(0, mkdir((other / "logs").c_str(), 0700));
    const std::string path = other / "logs/kx_serv.log";
    typedef ZELT_logger::logger<message, ZELT_logger::logger_element<message>> logger_t;
    // Set up before the writer and released after it is destroyed, so the capture covers
    // everything the writer's threads print.
    consoleCapture console;
    {
        messageThread<logger_t, message> writer;
        // release() is needed because the handler keeps a raw pointer; otherwise the temporary
        // unique_ptr would destroy the element at the end of this statement.
        writer.handler().addElement(make(path).release());
        writer.handler().addElement(new ZELT_logger::consoleLogger_element("kx_rado2"));
        writer.start();
        writer.postMessage(message::makeInfo("written"));
        writer.postMessage(message::makeDone());
        // The done message ends the thread, so after the join the first line has been handled. The
        // folder and now, which is not atomic, can then change without a writer running beside
        // them; the same object is started again below.
        writer.join();
        std::filesystem::remove_all(other / "logs");
        now += static_cast<int64_t>(day) + 1; // the next line rotates and cannot reopen
        writer.start();
        writer.postMessage(message::makeInfo("after removal"));
        writer.postMessage(message::makeInfo("and again"));
        writer.postMessage(message::makeDone());
        writer.join();
    }
    console.release();
    const std::string failure = "\tE\tmsg:virtual void ZELT_logger::fileLogger_element::log(const "
                                "ZELT_logger::message&) Error writing to log file " +
                                path + "\n";
    const std::string err = console.err();
    const size_t first = err.find(failure);
    ASSERT_NE(std::string::npos, first) << err;
    EXPECT_NE(std::string::npos, err.find(failure, first + 1)); // every later line fails too
    const std::string out = console.out();
    // The failing file element must not keep messages from the console element behind it.
    EXPECT_NE(std::string::npos, out.find("\tI\tmsg:written\n"));
    EXPECT_NE(std::string::npos, out.find("\tI\tmsg:after removal\n"));
    EXPECT_NE(std::string::npos, out.find("\tI\tmsg:and again\n"));
}

TEST_F(fileLoggerTest, fullDiskIsReportedWithoutStoppingTheWriter) {
    // A file size limit makes write() fail as on a full disk; the child process keeps the
    // limit away from the other tests. Its console is a pipe, which the limit does not touch.
    const std::string path = dir / "kx_serv.log";
    // Carries the child's standard output and standard error to the parent, which checks the text
    // after the child has ended.
    int consolePipe[2];
    ASSERT_EQ(0, pipe(consolePipe));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        dup2(consolePipe[1], 1);
        dup2(consolePipe[1], 2);
        close(consolePipe[0]);
        close(consolePipe[1]);
        // The default action of this signal would kill the process at the limit; ignored, it lets
        // write() return an error.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{200, 200};
        setrlimit(RLIMIT_FSIZE, &limit);
        typedef ZELT_logger::logger<message, ZELT_logger::logger_element<message>> logger_t;
        {
            messageThread<logger_t, message> writer;
            writer.handler().addElement(make(path).release());
            writer.handler().addElement(new ZELT_logger::consoleLogger_element("kx_rado2"));
            writer.start();
            for (int i = 0; i < 12; ++i)
                writer.postMessage(message::makeInfo(uniString::utf8("line " + std::to_string(i))));
            writer.postMessage(message::makeDone());
            writer.join();
        }
        // Leaves without running the fixture's destructors, so the child does not remove the
        // temporary folder that the parent still reads. The block above has already finished the
        // writer.
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or the read loop below would never see
    // the end of the pipe.
    close(consolePipe[1]);
    std::string console;
    char buffer[4096];
    ssize_t n;
    // Reads to the end before waiting for the child; a child blocked on a full pipe would never
    // exit.
    while ((n = read(consolePipe[0], buffer, sizeof buffer)) > 0)
        console.append(buffer, n);
    close(consolePipe[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // Tells a normal exit from death by a signal, such as the one for the size limit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos,
              console.find("\tE\tmsg:virtual void ZELT_logger::fileLogger_element::log(const "
                           "ZELT_logger::message&) Error writing to log file " +
                           path + "\n"))
        << console;
    EXPECT_NE(std::string::npos, console.find("\tI\tmsg:line 11\n")); // the writer went on
    EXPECT_LE(tempFolder::read(path).size(), 200u);
}
