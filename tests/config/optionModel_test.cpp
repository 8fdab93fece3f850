// The option model: the table of keys, defaults, text conversions, the accessor families,
// clearing, the per-stream rules and time-out, and reading while another thread assigns.
#include "config/config.h"

#include "configTestSupport.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

class configOptionModel : public ::testing::Test {
protected:
    // globalConfig outlives each test, so values assigned to it would otherwise leak into
    // whichever test runs next.
    void TearDown() override { globalConfig.clearAll(); }
};

TEST_F(configOptionModel, tableHoldsTheKeysWithTheirKindsAndFlags) {
    config c;
    auto const& table = c.optionTable();
    // The number counts keys, not distinct options: aliases such as yport and ypport each have
    // their own entry.
    ASSERT_EQ(table.size(), 97u);

    std::set<std::string> fileOnly, deferred, multi;
    for (auto const& entry : table) {
        std::string const key = entry.first.hideAsString();
        if (entry.second.kind == config::fileOnlyOption) {
            fileOnly.insert(key);
        } else {
            EXPECT_EQ(entry.second.kind, config::standardOption) << key;
        }
        if (entry.second.deferred) {
            deferred.insert(key);
        }
        // The entry stores a pointer to a member function, so it needs an object to be called on,
        // although the answer describes the option and not its value.
        if ((c.*entry.second.multi)()) {
            multi.insert(key);
        }
        EXPECT_EQ(entry.second.callback, &config::noAction) << key;
    }
    // A key added to or dropped from this set changes what setOption refuses, since it rejects
    // file-only keys with their own error text.
    EXPECT_EQ(fileOnly, (std::set<std::string>{"relayport", "relayserver", "streamid",
                                               "streamauthhash", "streampath", "streamrelayurl",
                                               "streammaxuser", "streampassword",
                                               "streamadminpassword", "streampublicserver"}));
    EXPECT_EQ(deferred, (std::set<std::string>{"log", "screenlog", "logfile"}));
    // The count and the prefix check work together: an option that wrongly becomes per-stream
    // changes the count, and one without the stream prefix is named by the loop.
    EXPECT_EQ(multi.size(), 20u);
    for (auto const& key : multi) {
        EXPECT_EQ(key.rfind("stream", 0), 0u) << key;
    }
    // The table is sorted by key, so its two ends are fixed by the spelling of the keys and not by
    // the order in which they were entered.
    EXPECT_EQ(table.begin()->first, "adaptivebuffersize");
    EXPECT_EQ(table.rbegin()->first, "yptimeout");
}

TEST_F(configOptionModel, newObjectReadsDefaults) {
    config c;
    EXPECT_EQ(c.portBase(), 8000);
    EXPECT_EQ(c.quilCipherKey(), "quodle");
    EXPECT_EQ(c.publicServer(), "default");
    EXPECT_EQ(c.adminCSSFile(), "v2");
    EXPECT_EQ(c.ypPath(), "/yp2");
    EXPECT_EQ(c.ypAddr(), "yp.invalid");
    EXPECT_EQ(c.flashPolicyFile(), "crossdomain.xml");
    EXPECT_EQ(c.def_unique(), "$");
    EXPECT_EQ(c.cpuCount(), 0);
    EXPECT_EQ(c.maxUser(), 32u);
    EXPECT_EQ(c.logFile(), "/tmp/kx_serv.log");
    EXPECT_EQ(c._logFile(), "/tmp/kx_serv.log");
    EXPECT_TRUE(c._log());
    EXPECT_TRUE(c._screenLog());
    // Reading a stream that was never set gives the default and creates nothing: the read mark
    // stays false and the count below is still 0.
    EXPECT_EQ(c.stream_password(3), "");
    EXPECT_FALSE(c.read_stream_password(3));
    EXPECT_EQ(c.count_stream_password(), 0u);
    // A server-wide option counts as one value even when nothing has been assigned, and its fetch
    // ignores the index, as the call with 5 below shows.
    EXPECT_EQ(c.count_portBase(), 1u);
    EXPECT_FALSE(c.multi_portBase());
    EXPECT_TRUE(c.multi_stream_password());
    EXPECT_EQ(c.fetch_portBase(5), "8000");
    EXPECT_EQ(c.fetch_adaptiveBufferSize(0), "1");
    // The default of a per-stream option need not be empty or zero; an unset stream ID reads as 1.
    EXPECT_EQ(c.stream_ID(4), 1u);
    EXPECT_TRUE(c.confFile().empty());
}

TEST_F(configOptionModel, textsConvertAsTheNumberAtTheirStart) {
    struct row {
        char const* key;
        char const* text;
        char const* stored;
    };
    // Leading blanks and a sign are accepted, and conversion ends at the first character that does
    // not fit: " \t-7x" gives -7. With no number at the start the result is 0, so "true" and "yes"
    // switch a flag off, while any number but zero, even -1, switches it on. Signed values stop at
    // the 32-bit limits. For unsigned ones a minus wraps, so -4294967295 becomes 4294967296 -
    // 4294967295 = 1, while 4294967296 is cut to the maximum. Fractions come back with six
    // significant digits.
    row const rows[] = {
        {"w3cenable", "1", "1"},
        {"w3cenable", "2", "1"},
        {"w3cenable", "-1", "1"},
        {"w3cenable", "1x", "1"},
        {"w3cenable", "  1", "1"},
        {"w3cenable", "0", "0"},
        {"w3cenable", "", "0"},
        {"w3cenable", "true", "0"},
        {"w3cenable", "yes", "0"},
        {"w3cenable", "on", "0"},
        {"portbase", "9000", "9000"},
        {"portbase", " \t-7x", "-7"},
        {"portbase", "+5", "5"},
        {"portbase", "abc", "0"},
        {"portbase", "99999999999", "2147483647"},
        {"portbase", "-99999999999", "-2147483648"},
        {"maxuser", "-1", "4294967295"},
        {"maxuser", "4294967296", "4294967295"},
        {"maxuser", "123", "123"},
        {"maxuser", "-4294967295", "1"},
        {"adaptivebuffersize", "0.25", "0.25"},
        {"adaptivebuffersize", "1234567", "1.23457e+06"},
        {"adaptivebuffersize", "1e-5", "1e-05"},
        {"adaptivebuffersize", "x", "0"},
        {"titleformat", "  as is  ", "  as is  "},
    };
    for (auto const& r : rows) {
        // A new object for each row keeps an earlier row's value from passing as the result of
        // this one.
        config c;
        auto const& entry = c.optionTable().at(r.key);
        (c.*entry.assign)(0, r.text);
        EXPECT_EQ(fetchOption(c, r.key), r.stored) << r.key << " <- '" << r.text << "'";
    }
}

TEST_F(configOptionModel, perStreamAssignPadsWithDefaultsAndMarksTheStream) {
    config c;
    c.assign_stream_password(3, "x");
    // The count is the highest index assigned plus one, so assigning stream 3 alone gives 4, with
    // 0 to 2 filled in.
    EXPECT_EQ(c.count_stream_password(), 4u);
    for (unsigned long i = 0; i < 3; ++i) {
        EXPECT_EQ(c.fetch_stream_password(i), "");
    }
    EXPECT_EQ(c.stream_password(3), "x");
    EXPECT_TRUE(c.read_stream_password(3));
    // Padding fills the value but does not mark the stream as read, which is how a default is told
    // apart from a value that was given.
    EXPECT_FALSE(c.read_stream_password(1));

    c.assign_stream_ID(2, "7");
    EXPECT_EQ(c.count_stream_ID(), 3u);
    // The gap is filled with the option's own default, here 1, and not with zero.
    EXPECT_EQ(c.stream_ID(0), 1u);
    EXPECT_EQ(c.stream_ID(1), 1u);
    EXPECT_EQ(c.stream_ID(2), 7u);

    c.native_assign_stream_maxUser(2, 5);
    EXPECT_EQ(c.native_fetch_stream_maxUser(1), 0u);
    EXPECT_EQ(c.native_fetch_stream_maxUser(2), 5u);
    // Unsigned options keep 32 bits, also from a wider typed value.
    c.native_assign_stream_maxUser(2, 0x100000005UL);
    // 0x100000005 is 4294967296 + 5, and only the lower 32 bits remain, which gives 5.
    EXPECT_EQ(c.stream_maxUser(2), 5u);

    // unread keeps the entry, so the stream still counts as set.
    c.unread_stream_banFile(4);
    EXPECT_TRUE(c.read_stream_banFile(4));
    // The count follows the stored values and not the marks, so a marked stream without a value
    // leaves it at 0.
    EXPECT_EQ(c.count_stream_banFile(), 0u);
}

TEST_F(configOptionModel, streamIndexAboveTheLimitIsRefused) {
    config c;
    // The limit is the highest index allowed, so the first one refused is one above it. The
    // refusal must come before any padding, as the count of 0 below shows.
    EXPECT_THROW(c.assign_stream_password(config::maxStreamIndex + 1, "x"), std::runtime_error);
    EXPECT_EQ(c.count_stream_password(), 0u);
    c.assign_stream_password(config::maxStreamIndex, "x");
    EXPECT_EQ(c.count_stream_password(), config::maxStreamIndex + 1);
}

TEST_F(configOptionModel, globalOptionIgnoresTheIndex) {
    config c;
    // Index 7 neither pads nor adds a value: the single server-wide value is replaced, and every
    // index reads it back.
    c.assign_portBase(7, "9000");
    EXPECT_EQ(c.portBase(), 9000);
    EXPECT_EQ(c.count_portBase(), 1u);
    EXPECT_EQ(c.native_fetch_portBase(3), 9000);
    c.assign_relayServer(2, "relay.example");
    EXPECT_EQ(c.native_fetch_relayServer(0), "relay.example");
}

TEST_F(configOptionModel, aliasesShareTheirOption) {
    config c;
    auto const& table = c.optionTable();
    (c.*table.at("yport").assign)(0, "9000");
    // Both keys lead to one stored value, so writing through either is seen through the other and
    // through the getter. With separate storage, the fetch by yport below would still give 9000.
    EXPECT_EQ(c.ypPort(), 9000);
    (c.*table.at("ypport").assign)(0, "9100");
    EXPECT_EQ(fetchOption(c, "yport"), "9100");
    (c.*table.at("destip").assign)(0, "10.0.0.1");
    EXPECT_EQ(c.dstIP(), "10.0.0.1");
}

TEST_F(configOptionModel, autoDumpSourceTimeFallsBackToTheGlobalObject) {
    // Three different numbers show which source is used: 45 in the global object, 99 in the local
    // one and 30 as the per-stream default.
    globalConfig.assign_autoDumpSourceTime(0, "45");
    config c;
    c.assign_autoDumpSourceTime(0, "99");
    EXPECT_EQ(c.stream_autoDumpSourceTime(9), 30);
    // The fallback reads the global object, so the 99 assigned to this very object is passed over,
    // as is the 30 that the plain stream getter returns.
    EXPECT_EQ(c.getAutoDumpSourceTime(9), 45);
    c.assign_stream_autoDumpSourceTime(1, "12");
    EXPECT_EQ(c.getAutoDumpSourceTime(0), 12);
    EXPECT_EQ(c.getAutoDumpSourceTime(1), 12);
}

// The stream column's rules: whenSet counts any value the file gives the stream, whenNotEmpty
// only a non-empty one, own never falls back; the server-wide value comes from the object
// the getter is called on, or from the one passed in.
TEST_F(configOptionModel, effectiveGettersFollowTheStreamRule) {
    config c;
    c.assign_allowRelay(0, "0");
    c.assign_introFile(0, "global.mp3");
    c.assign_password(0, "server");
    c.assign_publicServer(0, "never");
    EXPECT_FALSE(c.effective_stream_allowRelay(2)) << "unset: the server-wide value";
    c.assign_stream_allowRelay(2, "1");
    EXPECT_TRUE(c.effective_stream_allowRelay(2));
    // Assigning stream 2 also padded stream 1. The getter goes by the mark and not by the count,
    // so stream 1 still gets the server-wide value.
    EXPECT_FALSE(c.effective_stream_allowRelay(1)) << "padding below a set stream is no value";

    c.assign_stream_introFile(3, "");
    EXPECT_EQ(c.effective_stream_introFile(3), "") << "whenSet: an empty value set counts";
    // Stream 4 has no entry at all, in contrast to stream 3, whose empty text hides the global
    // file.
    EXPECT_EQ(c.effective_stream_introFile(4), "global.mp3");

    // The same empty assignment as for the intro file, but under the other rule: these streams
    // count as set, and the server-wide value is used all the same.
    c.assign_stream_password(3, "");
    c.assign_stream_publicServer(3, "");
    EXPECT_EQ(c.effective_stream_password(3), "server") << "whenNotEmpty: empty is no value";
    EXPECT_EQ(c.effective_stream_publicServer(3), "never");
    c.assign_stream_password(3, "own");
    EXPECT_EQ(c.effective_stream_password(3), "own");

    c.assign_stream_path(3, "/three");
    EXPECT_EQ(c.effective_stream_path(3), "/three");
    EXPECT_EQ(c.effective_stream_path(5), "") << "own: no server-wide value stands in";

    // The object passed in replaces only the source of the fallback. Stream 7 takes its values
    // from there, while stream 3 keeps the password set in the first object.
    config other;
    other.assign_allowRelay(0, "1");
    other.assign_password(0, "elsewhere");
    EXPECT_TRUE(c.effective_stream_allowRelay(7, other));
    EXPECT_EQ(c.effective_stream_password(7, other), "elsewhere");
    EXPECT_EQ(c.effective_stream_password(3, other), "own");
}

TEST_F(configOptionModel, clearAllRestoresDefaultsAndKeepsThePath) {
    tempFolder folder;
    // The last line is no valid option, so loading leaves a deferred message; without it, the
    // check for an empty list after clearing would prove nothing.
    tempFolder::write(folder / "a.conf", "portbase=9000\nstreampassword_2=x\nlogfile=/x\nbogus\n");
    config c;
    ASSERT_TRUE(c.load(folder / "a.conf"));
    // A pending value is added on top of the loaded one, so clearing meets both before the default
    // log file is expected back.
    c.setOption("logfile", "/y");
    ASSERT_FALSE(c.deferredLogMessages().empty());

    c.clearAll();
    EXPECT_EQ(c.portBase(), 8000);
    EXPECT_EQ(c.count_stream_password(), 0u);
    EXPECT_FALSE(c.read_stream_password(2));
    EXPECT_EQ(c.logFile(), "/tmp/kx_serv.log");
    EXPECT_TRUE(c.deferredLogMessages().empty());
    // The path is not an option value: it tells the object which file it belongs to, so it
    // survives the clearing.
    EXPECT_EQ(c.confFile().hideAsString(), folder / "a.conf");
}

TEST_F(configOptionModel, textGettersAreSafeWhileAnotherThreadAssigns) {
    config c;
    // The flag is shared by both threads without a lock, so it has to be atomic for the reader to
    // see the change reliably.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::size_t seen = 0;
        while (!done) {
            // Stream 7 lies within the 64 streams written below, so the reader meets values that
            // are being replaced, padded and cleared.
            seen += c.password().size() + c.stream_path(7).size() + c.stream_maxUser(7);
        }
        // The total exists to give the reads a use. What the test asks is that both threads get to
        // their end while the texts change under the reader.
        EXPECT_GE(seen, 0u);
    });
    std::string const longText(200, 'p');
    for (int i = 0; i < 5000; ++i) {
        // Switching between 5 and 200 characters changes the size of the stored text on each pass,
        // so a reader not kept apart from the writer could meet a half-replaced text.
        c.assign_password(0, i % 2 ? longText : "short");
        c.assign_stream_path(static_cast<unsigned long>(i % 64), longText);
        c.native_assign_stream_maxUser(static_cast<unsigned long>(i % 64), 3);
        if (i % 1000 == 0) {
            // Clearing happens five times, at 0, 1000, 2000, 3000 and 4000, and takes away the
            // entry the reader may be asking for at that moment.
            c.clear_stream_path();
        }
    }
    // The flag must be set before the join, because the reader's loop has no other end and the
    // join would wait forever.
    done = true;
    reader.join();
}

TEST(configIdentity, versionNameAndLogSettings) {
    auto const versions = getVersionStrings();
    EXPECT_EQ(versions.first, "0.2.0.0");
    EXPECT_EQ(versions.second, "0.0.19.0");

    config c;
    EXPECT_EQ(c.programName(), "kx_rado2");
    // Comparing addresses and not texts shows that the name is one shared string handed out by
    // reference, not a copy in each object.
    EXPECT_EQ(&c.programName(), &globalConfig.programName());
    EXPECT_EQ(c.logSection(), "[CONFIG] ");
    EXPECT_TRUE(c.emptyInfoString().empty());
    // With nothing loaded or set, the effective log settings equal the defaults of the options
    // behind them.
    EXPECT_EQ(c.effectiveLogFile(), "/tmp/kx_serv.log");
    EXPECT_TRUE(c.screenLogEnabled());
}

} // namespace
