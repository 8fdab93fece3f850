// Tests of the file utilities: name arithmetic from tables, and the file-system wrappers in
// a private temporary directory (sizes cut to 32 bits, wildcard lists, whole-file reads, real
// paths).
#include "foundation/fileUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using uniString::utf8;

namespace {

// Checks the name functions against tables, without touching the disk, and the file wrappers
// against real files in a folder made anew for each fixture test. The fixture creates the folder,
// its write helper fills it and returns full paths, and TearDown empties it with the same
// directoryFileList that is under test. Failures are expected as return values such as -1, 0 or a
// null pointer, except from readWholeFile, which throws.
TEST(fileUtil, nameArithmetic) {
    struct Case {
        char const* name;
        char const* stem;
        char const* suffix;
    };
    // The last dot of the whole string counts, even in a folder name: /tmp/dir.d/server splits
    // into /tmp/dir and d/server. Without a dot the stem is the whole name. A missing suffix and
    // an empty one, as in "name.", look the same.
    Case const cases[] = {
        {"/var/log/server.log", "/var/log/server", "log"},
        {"server", "server", ""},
        {"a.b.c", "a.b", "c"},
        {"/tmp/dir.d/server", "/tmp/dir", "d/server"},
        {"name.", "name", ""},
        {".hidden", "", "hidden"},
        {"", "", ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(fileUtil::stripSuffix(utf8(c.name)), utf8(c.stem)) << c.name;
        EXPECT_EQ(fileUtil::getSuffix(utf8(c.name)), utf8(c.suffix)) << c.name;
        EXPECT_EQ(fileUtil::stripSuffix(std::string(c.name)), c.stem) << c.name;
        EXPECT_EQ(fileUtil::getSuffix(std::string(c.name)), c.suffix) << c.name;
    }
    // Only the last separator is cut off, so the first "--" stays in the stem.
    EXPECT_EQ(fileUtil::stripSuffix(utf8("a--b--c"), "--"), utf8("a--b"));
    // The separator starts at index 1 and the suffix at index 2 whatever the separator's length,
    // so its second dash is kept.
    EXPECT_EQ(fileUtil::getSuffix(utf8("a--b"), "--"), utf8("-b")); // from one past the start
}

TEST(fileUtil, stripPathKeepsTheLastPart) {
    struct Case {
        char const* path;
        char const* separators;
        char const* expected;
    };
    // The separators are a set of characters, not one string: a/b\c with both slashes is cut after
    // the backslash. A path that ends in a separator gives an empty name.
    Case const cases[] = {
        {"music/artist.mp3", "/", "artist.mp3"},
        {"music/", "/", ""},
        {"file", "/", "file"},
        {"C:\\music\\song.mp3", "\\", "song.mp3"},
        {"vol:song.mp3", ":", "song.mp3"},
        {"a/b\\c", "/\\", "c"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(fileUtil::stripPath(utf8(c.path), c.separators), utf8(c.expected)) << c.path;
    }
}

class fileUtilFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and is copied afterwards.
        char pattern[] = "/tmp/kx_fileUtil_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // unlink does not remove folders and rmdir needs an empty one, so a test that makes a
        // subfolder has to remove it itself.
        for (auto const& name : fileUtil::directoryFileList(dir + "/*")) {
            ::unlink(name.c_str());
        }
        ::rmdir(dir.c_str());
    }
    std::string write(std::string const& name, std::string const& content) {
        std::string const path = dir + "/" + name;
        FILE* f = ::fopen(path.c_str(), "wb");
        // An ASSERT would not compile here, because it returns without a value from a function
        // that has to give a string.
        EXPECT_NE(f, nullptr);
        if (f) {
            // The length comes from the string, so zero bytes in the content are written too.
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        return path;
    }
    std::string dir;
};

TEST_F(fileUtilFiles, sizeExistenceAndRemoval) {
    utf8 const path(write("five.txt", "12345"));
    EXPECT_EQ(fileUtil::fileSize(path), 5u);
    EXPECT_TRUE(fileUtil::fileExists(path));
    EXPECT_TRUE(fileUtil::fileExists(path.hideAsString()));
    EXPECT_TRUE(fileUtil::fileExists(dir)); // a directory counts
    EXPECT_EQ(fileUtil::unlink(path), 0);
    EXPECT_FALSE(fileUtil::fileExists(path));
    // A missing file has size 0, just like an empty one, so the size alone does not tell whether a
    // file exists.
    EXPECT_EQ(fileUtil::fileSize(path), 0u);
    EXPECT_EQ(fileUtil::unlink(path), -1);
}

TEST_F(fileUtilFiles, sizeOfAFileOver4GigabytesIsWhole) {
    std::string const path = dir + "/big";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift because 5 << 30 does not fit in a 32-bit int.
    off_t const fiveGigabytes = static_cast<off_t>(5) << 30;
    // Extends the file without writing data, so it takes hardly any disk space where sparse files
    // are supported.
    int const truncated = ::ftruncate(fd, fiveGigabytes + 3);
    ::close(fd);
    if (truncated != 0) {
        GTEST_SKIP() << "file system refuses a sparse 5 GB file";
    }
    // The size is 5368709123; cut to 32 bits it would read 1073741827.
    EXPECT_EQ(fileUtil::fileSize(utf8(path)), (std::uint64_t(5) << 30) + 3u);
}

TEST_F(fileUtilFiles, fopenOpensByteNames) {
    // The name holds a valid two-byte UTF-8 letter and then a lone 0xE9, which is not valid UTF-8,
    // so the bytes have to reach the system unchanged.
    utf8 const name = utf8(dir) + "/\xC3\xA9t\xE9";
    FILE* f = fileUtil::fopen(name, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    EXPECT_EQ(fileUtil::fileSize(name), 1u);
    EXPECT_EQ(fileUtil::fopen(utf8(dir) + "/missing/file", "r"), nullptr);
}

TEST_F(fileUtilFiles, directoryFileListFindsMatches) {
    write("a.conf", "");
    write("b.conf", "");
    write("c.txt", "");
    auto found = fileUtil::directoryFileList(dir + "/*.conf");
    // Sorted so that the test does not depend on the order of the list.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{dir + "/a.conf", dir + "/b.conf"}));
    EXPECT_TRUE(fileUtil::directoryFileList(dir + "/*.none").empty());
    EXPECT_TRUE(fileUtil::directoryFileList(dir + "/missing/*").empty());
}

TEST_F(fileUtilFiles, readWholeFileReturnsEveryByte) {
    // The length is given because the text contains a zero byte: 6 + 1 + 1 + 3 = 11. The literal
    // is split so that the e of "end" is not read as part of the \xFF escape.
    std::string const content("line\r\n\x00\xFF"
                              "end",
                              11);
    EXPECT_EQ(fileUtil::readWholeFile(write("data", content)), content);
    EXPECT_EQ(fileUtil::readWholeFile(write("empty", "")), "");
    std::string const big(100000, 'z');
    EXPECT_EQ(fileUtil::readWholeFile(write("big", big)), big);
}

TEST_F(fileUtilFiles, readWholeFileReportsWhatFailed) {
    auto whatOf = [](std::string const& name) -> std::string {
        try {
            fileUtil::readWholeFile(name);
        } catch (std::runtime_error const& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(whatOf(""), "File name is empty");
    EXPECT_EQ(whatOf(dir + "/missing"), "Failed to open " + dir + "/missing");
    // A folder can be opened for reading on Linux, so it has to be recognised and reported like a
    // missing file.
    EXPECT_EQ(whatOf(dir), "Failed to open " + dir);
}

TEST_F(fileUtilFiles, realPathResolvesLinksOrKeepsTheName) {
    write("target", "x");
    ASSERT_EQ(::symlink("target", (dir + "/link").c_str()), 0);
    // The folder is resolved too, because /tmp may itself be a link on some systems.
    std::string const target = fileUtil::realPath(dir) + "/target";
    EXPECT_EQ(fileUtil::realPath(dir + "/link"), target);
    EXPECT_EQ(fileUtil::realPath(dir + "/./target"), target);
    // A name that cannot be resolved comes back unchanged.
    EXPECT_EQ(fileUtil::realPath(dir + "/missing"), dir + "/missing");
}

TEST(fileUtil, workingDirectoryEndsWithSlash) {
    char buffer[4096];
    ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    std::string expected(buffer);
    // The root folder already ends with its slash and must not get a second one.
    if (expected != "/") {
        expected += "/";
    }
    EXPECT_EQ(fileUtil::getCurrentWorkingDirectory(), expected);
}

// What stands under the name decides: a missing file is created for owner and group (less the
// umask), a regular file opens, a link, a FIFO or a folder is refused at once and left alone.
TEST_F(fileUtilFiles, openRegularFileForWritingRefusesWhatIsNoRegularFile) {
    std::string const victim = write("victim.txt", "keep me");
    std::string const link = dir + "/link.log";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    std::string const fifo = dir + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string const folder = dir + "/folder.log";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::string const regular = write("regular.log", "old");

    for (std::string const& refused : {link, fifo, folder}) {
        EXPECT_EQ(fileUtil::openRegularFileForWriting(refused, 0, 0640), -1) << refused;
    }
    EXPECT_EQ(utf8(fileUtil::readWholeFile(victim)), utf8("keep me"));
    ::rmdir(folder.c_str());

    // The extra flag has to reach the open call: with O_APPEND the "+" lands after "old", without
    // it the "o" would be overwritten.
    int const existing = fileUtil::openRegularFileForWriting(regular, O_APPEND, 0640);
    ASSERT_NE(existing, -1);
    EXPECT_EQ(::write(existing, "+", 1), 1);
    ::close(existing);
    EXPECT_EQ(utf8(fileUtil::readWholeFile(regular)), utf8("old+"));

    // A known mask makes the mode check below exact: 022 leaves 0640 whole, while a stricter mask
    // such as 077 would give 0600.
    mode_t const oldMask = ::umask(022);
    std::string const fresh = dir + "/fresh.log";
    // The function adds the creating flag itself; O_EXCL then demands that the file is new, so the
    // second call with the same name fails.
    int const created = fileUtil::openRegularFileForWriting(fresh, O_EXCL, 0640);
    ::umask(oldMask);
    ASSERT_NE(created, -1);
    ::close(created);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(fileUtil::openRegularFileForWriting(fresh, O_EXCL, 0640), -1) << "O_EXCL";
}

} // namespace
