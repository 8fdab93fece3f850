// setOption and rewriteConfigFile: the error texts, deferred options, the rewritten file
// against a golden file, reading it back, and the safe replacement of the file (mode kept,
// failures leaving the old file whole and logged).
#include "config/config.h"

#include "configTestSupport.h"
#include "support/goldenFile.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only runtime_error and types derived from it are turned into text; anything else leaves the
// helper and fails the test. The fixed text for a normal return makes a missing throw show up as
// an ordinary string mismatch.
std::string thrownBy(std::function<void()> const& action) {
    try {
        action();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(configSetOption, refusesUnknownAndFileOnlyKeys) {
    config c;
    struct row {
        char const* key;
        char const* error;
    };
    // The first two rows are keys the table does not hold; Password shows that the lookup is case
    // sensitive, since password in lower case is a key. The other three are in the table but may
    // be set from a file only, so they get a different text.
    row const rows[] = {
        {"nosuchkey", "Unknown option nosuchkey"},
        {"Password", "Unknown option Password"},
        {"streampath", "The option streampath is not a standard option"},
        {"relayport", "The option relayport is not a standard option"},
        {"streamid", "The option streamid is not a standard option"},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(thrownBy([&] { c.setOption(r.key, "/x"); }), r.error);
    }
    // A refused call must leave no trace: the port keeps its default and no stream entry has been
    // created.
    EXPECT_EQ(c.relayPort(), 80);
    EXPECT_EQ(c.count_stream_path(), 0u);
}

TEST(configSetOption, assignsStandardOptionsAndDefersTheLogOptions) {
    config c;
    c.setOption("adminpassword", "secret");
    EXPECT_EQ(c.adminPassword(), "secret");
    // The same option is set through the uniString overload here and through the plain string
    // overload below; both must reach the same value.
    c.setOption(uniString::utf8("requirestreamconfigs"), uniString::utf8("1"));
    EXPECT_TRUE(c.requireStreamConfigs());
    c.setOption("requirestreamconfigs", "1");
    EXPECT_TRUE(c.requireStreamConfigs());

    c.setOption("logfile", "/var/log/r.log");
    c.setOption("screenlog", "0");
    // Both calls were accepted, yet the getters still give the defaults, because log options are
    // held as pending rather than assigned.
    EXPECT_EQ(c.logFile(), "/tmp/kx_serv.log");
    EXPECT_TRUE(c._screenLog());
}

class configRewrite : public ::testing::Test {
protected:
    // Loads a file with per-stream values, aliases and an include, then sets two options.
    void loadFixture(config& c) {
        // The included file has to exist before the main file is loaded, because the load reads it
        // through the include line.
        tempFolder::write(folder / "more.conf", "titleformat=From more\n");
        tempFolder::write(path, "streamid_1=1\n"
                                "streamid_2=2\n"
                                "streampath_2=/b\n"
                                "yport=9000\n"
                                "destip=10.1.2.3\n"
                                "include=" +
                                    folder / "more.conf" +
                                    "\n"
                                    "password=src\n");
        ASSERT_TRUE(c.load(path));
        // One option of each sort: logfile stays pending, while adminpassword takes effect at
        // once. The rewritten file must contain both.
        c.setOption("logfile", "/var/log/r.log");
        c.setOption("adminpassword", "adm");
    }

    // Members are initialised in the order they are declared, so the folder must stand before the
    // path built from it.
    tempFolder folder;
    std::string const path = folder / "main.conf";
};

TEST_F(configRewrite, writesEveryKeyInByteOrderAsTheGoldenFile) {
    config c;
    loadFixture(c);
    logCapture log;
    // The capture starts after the fixture is loaded, so records from loading cannot appear among
    // the lines compared below.
    c.rewriteConfigFile();
    kxtest::expectGolden("config", "rewrite.conf", tempFolder::read(path));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"I [CONFIG] Rewriting config file"});
    // A later rewrite writes the pending values again.
    c.rewriteConfigFile();
    // Writing a pending value does not use it up; otherwise this second rewrite would lose the log
    // file set by setOption.
    EXPECT_NE(tempFolder::read(path).find("logfile=/var/log/r.log\n"), std::string::npos);
}

TEST_F(configRewrite, rewrittenFileReadsBackToTheSameValues) {
    config c;
    loadFixture(c);
    c.rewriteConfigFile();

    // A second object knows nothing but what the file says, so a value lost in writing cannot be
    // hidden by what the first one holds in memory.
    config back;
    ASSERT_TRUE(back.load(path));
    EXPECT_TRUE(back.deferredLogMessages().empty());
    for (auto const& option : c.optionTable()) {
        std::string const key = option.first.hideAsString();
        config::accessor_t const& entry = option.second;
        // The one expected difference: the file holds the pending value, while the object that
        // wrote it still reads its default.
        if (key == "logfile") {
            EXPECT_EQ(fetchOption(back, key), "/var/log/r.log");
            continue;
        }
        // Equal counts come first, so the index loop stays within the values of both objects. An
        // option with no values is checked by its count alone.
        unsigned long const count = (c.*entry.count)();
        EXPECT_EQ((back.*entry.count)(), count) << key;
        for (unsigned long i = 0; i < count; ++i) {
            EXPECT_EQ(fetchOption(back, key, i), fetchOption(c, key, i)) << key << "_" << i;
        }
    }
    // Setting the path of stream 2 padded index 1 with a default. That padding must not be
    // written, or stream 1 would read back as set.
    EXPECT_FALSE(back.read_stream_path(1));
    EXPECT_TRUE(back.read_stream_path(2));
}

TEST_F(configRewrite, keepsTheModeAndReplacesTheFileWhole) {
    config c;
    loadFixture(c);
    // This mode differs from the 0600 a new file gets, so the check below can tell a kept mode
    // from the one for new files.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    c.rewriteConfigFile();
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // A new inode number shows that another file took over the name, instead of the old one being
    // overwritten in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              2);
}

TEST_F(configRewrite, newFileIsPrivate) {
    config c;
    loadFixture(c);
    // With the file gone after loading, the rewrite has no earlier mode to carry over.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    c.rewriteConfigFile();
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
}

TEST_F(configRewrite, symbolicLinkStaysALink) {
    config c;
    loadFixture(c);
    std::string const link = folder / "link.conf";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    // Loading through the link makes the link the configured path, which is the one the rewrite
    // then uses.
    ASSERT_TRUE(c.load(link));
    c.rewriteConfigFile();
    struct stat linkStatus;
    // lstat describes the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(::lstat(link.c_str(), &linkStatus), 0);
    EXPECT_TRUE(S_ISLNK(linkStatus.st_mode));
    // This text stood only in the included file, so finding it in the main file proves that the
    // link's target was rewritten, with the included value written out.
    EXPECT_NE(tempFolder::read(path).find("titleformat=From more\n"), std::string::npos);
}

TEST_F(configRewrite, failureLeavesTheOldFileAndIsLogged) {
    // The configured path is a folder: the rename over it fails (also for a privileged user).
    std::string const target = folder / "taken.conf";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    config onFolder;
    // The result is ignored, as the load serves only to set the configured path.
    onFolder.load(target);
    logCapture log;
    onFolder.rewriteConfigFile();
    auto const& lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The first record announces the rewrite, the second reports the failure. rfind with position
    // 0 tests for a prefix, which leaves the end of the message open.
    EXPECT_EQ(
        lines[1].rfind("E [CONFIG] Could not rewrite config file: Could not replace " + target, 0),
        0u)
        << lines[1];
    struct stat status;
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The one entry is the folder standing in for the file, so the failed attempt removed its
    // temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(configRewrite, missingFolderIsLoggedNotThrown) {
    config c;
    c.load(folder / "no/such/folder/a.conf");
    logCapture log;
    EXPECT_NO_THROW(c.rewriteConfigFile());
    auto const& lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Here the attempt already ends at opening a file for writing, an earlier step than the failed
    // replacement, and the error still goes to the log instead of the caller.
    EXPECT_EQ(lines[1].rfind("E [CONFIG] Could not rewrite config file: Cannot open config file " +
                                 folder / "no/such/folder/a.conf" + " for writing",
                             0),
              0u)
        << lines[1];
}

} // namespace
