// Stream configuration records: the relay URL parse, the records built from a file with their
// server-wide fallbacks, the relay list, adding and removing streams (also through a rewrite).
#include "config/config.h"

#include "configTestSupport.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace {

class configStreams : public ::testing::Test {
protected:
    void TearDown() override { globalConfig.clearAll(); }

    // A fresh object loaded from the given lines.
    std::unique_ptr<config> loaded(std::string const& lines) {
        tempFolder::write(path, lines);
        auto c = std::make_unique<config>();
        EXPECT_TRUE(c->load(path));
        EXPECT_TRUE(c->deferredLogMessages().empty());
        return c;
    }

    static std::set<unsigned long> keysOf(config::streamConfigs_t const& streams) {
        std::set<unsigned long> keys;
        for (auto const& s : streams) {
            keys.insert(s.first);
        }
        return keys;
    }

    tempFolder folder;
    std::string const path = folder / "s.conf";
};

TEST(configRelayUrl, partsAreParsed) {
    struct row {
        char const* text;
        char const* server;
        int port;
        char const* path;
    };
    row const rows[] = {
        {"x://h:8000", "h", 8000, "/"},   {"http://h:8000/live", "h", 8000, "/live"},
        {"http://h", "h", 80, "/"},       {"http://h/a:b", "h", 80, "/a:b"},
        {"http://h:abc/x", "h", 0, "/x"}, {"", "", 0, ""},
    };
    for (auto const& r : rows) {
        config::streamConfig::urlObj const url{uniString::utf8(r.text)};
        EXPECT_EQ(url.url(), r.text);
        EXPECT_EQ(url.server(), r.server) << r.text;
        EXPECT_EQ(url.port(), r.port) << r.text;
        EXPECT_EQ(url.path(), r.path) << r.text;
        EXPECT_EQ(url.isSet(), *r.text != 0);
    }
    try {
        config::streamConfig::urlObj{uniString::utf8("h")};
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Parse error in relay url (h)");
    }
    EXPECT_THROW(config::streamConfig(1, "", "", "h:80", 0, "", "", "", true, true),
                 std::runtime_error);
}

// Credentials before the host would make the user name the host; the URL is refused, and the
// refusal quotes it without them. An "@" in the path is no credential.
TEST(configRelayUrl, aUserAndPasswordBeforeTheHostAreRefusedWithoutQuotingThem) {
    for (char const* text : {"http://dj:s3cret@radio.example:8000/live", "http://s3cret@h/"}) {
        try {
            config::streamConfig::urlObj{uniString::utf8(text)};
            ADD_FAILURE() << "no exception for " << text;
        } catch (std::runtime_error const& e) {
            std::string const what = e.what();
            EXPECT_EQ(what.rfind("Refusing relay url (http://*@", 0), 0u) << what;
            EXPECT_NE(what.find("it names a user and password"), std::string::npos) << what;
            EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
        }
    }
    config::streamConfig::urlObj const inPath{uniString::utf8("http://h:8000/a@b?x=@")};
    EXPECT_EQ(inPath.server(), "h");
    EXPECT_EQ(inPath.path(), "/a@b?x=@");
}

TEST_F(configStreams, keysComeFromTheStreamidLines) {
    struct row {
        char const* lines;
        std::set<unsigned long> keys;
    };
    row const rows[] = {
        {"", {}},
        {"streamid_2=2\n", {1, 2}},
        {"streamid_2=5\n", {1, 5}},
        {"streamid_1=5\n", {5}},
        {"streamid_1=1\nstreamid_2=2\nstreamid_3=3\n", {1, 2, 3}},
        {"streamid_1=4\nstreamid_2=4\n", {4}},
        {"streamid_3=0\n", {1}},
    };
    for (auto const& r : rows) {
        auto const c = loaded(r.lines);
        EXPECT_EQ(keysOf(c->getStreamConfigs()), r.keys) << r.lines;
    }
}

TEST_F(configStreams, recordsFallBackToTheServerWideValues) {
    globalConfig.assign_password(0, "gsrc");
    globalConfig.assign_adminPassword(0, "gadm");
    globalConfig.assign_publicServer(0, "never");
    globalConfig.assign_allowRelay(0, "0");
    globalConfig.assign_allowPublicRelay(0, "0");
    globalConfig.assign_maxUser(0, "10");
    auto const c = loaded("streamid_1=1\n"
                          "streamid_2=2\n"
                          "streampath_2=/two\n"
                          "streamauthhash_2=hash\n"
                          "streammaxuser_1=11\n"
                          "streammaxuser_2=10\n"
                          "streampassword_2=\n"
                          "streamadminpassword_2=own\n"
                          "streampublicserver_2=always\n"
                          "streamallowrelay_2=1\n"
                          "streamallowpublicrelay_2=0\n"
                          "streamrelayurl_2=http://up:9000/s\n"
                          "maxuser=1\n");
    auto const streams = c->getStreamConfigs();
    ASSERT_EQ(keysOf(streams), (std::set<unsigned long>{1, 2}));

    config::streamConfig const& one = streams.at(1);
    EXPECT_EQ(one.maxUser, 0u); // above globalConfig's maxuser, not the loaded object's
    EXPECT_EQ(one.password, "gsrc");
    EXPECT_EQ(one.adminPassword, "gadm");
    EXPECT_EQ(one.publicServer, "never");
    EXPECT_FALSE(one.allowRelay); // the per-stream default is true, but not set for stream 1
    EXPECT_FALSE(one.allowPublicRelay);
    EXPECT_FALSE(one.relayURL.isSet());

    config::streamConfig const& two = streams.at(2);
    EXPECT_EQ(two.ID, 2u);
    EXPECT_EQ(two.path, "/two");
    EXPECT_EQ(two.authHash, "hash");
    EXPECT_EQ(two.maxUser, 10u);
    EXPECT_EQ(two.password, "gsrc"); // given but empty
    EXPECT_EQ(two.adminPassword, "own");
    EXPECT_EQ(two.publicServer, "always");
    EXPECT_TRUE(two.allowRelay);
    EXPECT_FALSE(two.allowPublicRelay);
    EXPECT_EQ(two.relayURL.server(), "up");
    EXPECT_EQ(two.relayURL.port(), 9000);
    EXPECT_EQ(two.relayURL.path(), "/s");
}

TEST_F(configStreams, gapInTheNumberingKeepsTheConfiguredStream) {
    auto const c = loaded("streamid_1=1\nstreampath_1=/one\nstreammaxuser_1=5\n"
                          "streamid_3=3\nstreampath_3=/three\n");
    auto const streams = c->getStreamConfigs();
    ASSERT_EQ(keysOf(streams), (std::set<unsigned long>{1, 3}));
    EXPECT_EQ(streams.at(1).path, "/one");
    EXPECT_EQ(streams.at(1).maxUser, 5u);
}

// A relay URL that cannot be used leaves its stream without a relay, with one warning per
// stream at the load (the password before "@" not quoted); the other streams are untouched.
TEST_F(configStreams, unusableRelayUrlLeavesItsStreamUnrelayedWithAWarning) {
    tempFolder::write(path, "streamid_1=1\nstreamrelayurl_1=nohost\nstreamid_2=2\n"
                            "streamrelayurl_2=http://dj:s3cret@up:80/\nstreamid_3=3\n"
                            "streamrelayurl_3=http://up:8000/live\n");
    config c;
    ASSERT_TRUE(c.load(path));
    std::vector<std::string> warnings;
    for (auto const& text : c.deferredLogMessages()) {
        warnings.push_back(text.hideAsString());
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "[CONFIG] Stream 1 is not relayed: Parse error in relay url (nohost)",
                  "[CONFIG] Stream 2 is not relayed: Refusing relay url (http://*@up:80/): it "
                  "names a user and password before \"@\", which a relay cannot send; give the "
                  "host alone"}));
    auto const streams = c.getStreamConfigs();
    EXPECT_FALSE(streams.at(1).relayURL.isSet());
    EXPECT_FALSE(streams.at(2).relayURL.isSet());
    EXPECT_TRUE(streams.at(3).relayURL.isSet());
    auto const relays = c.getRelayList();
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].ID, 3u);
}

TEST_F(configStreams, relayListHoldsTheRelayingStreamsOrTheRelayServer) {
    globalConfig.assign_password(0, "gsrc");
    auto const c = loaded("streamid_1=1\nstreamid_2=2\nstreamid_3=3\n"
                          "streamrelayurl_3=http://c:1/\nstreamrelayurl_2=http://b:2/x\n"
                          "relayserver=up.example\nrelayport=8010\n");
    auto const relays = c->getRelayList();
    ASSERT_EQ(relays.size(), 2u);
    EXPECT_EQ(relays[0].ID, 2u);
    EXPECT_EQ(relays[0].relayURL.server(), "b");
    EXPECT_EQ(relays[1].ID, 3u);

    auto const single = loaded("relayserver=up.example\nrelayport=8010\n"
                               "streampassword_1=own\nstreamallowrelay_1=0\n");
    auto const one = single->getRelayList();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].ID, 1u);
    EXPECT_EQ(one[0].relayURL.url(), "http://up.example:8010/");
    EXPECT_EQ(one[0].relayURL.port(), 8010);
    EXPECT_EQ(one[0].password, "own");
    EXPECT_EQ(one[0].adminPassword, "");
    EXPECT_FALSE(one[0].allowRelay);
    EXPECT_TRUE(one[0].allowPublicRelay);
    EXPECT_TRUE(single->getStreamConfigs().empty());

    EXPECT_TRUE(loaded("streamid_1=1\n")->getRelayList().empty());
}

TEST_F(configStreams, addStoresTheStreamAtItsIdWithoutPhantomStreams) {
    auto const c = loaded("streamid_1=2\nstreamid_2=3\n");
    logCapture log;
    c->addStreamConfig(
        config::streamConfig(7, "h7", "/seven", "http://r:1/", 9, "a", "p", "s", false, false));
    c->addStreamConfig(config::streamConfig(2, "h2", "/two", "", 0, "", "", "", true, true));
    c->addStreamConfig(config::streamConfig());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"I [CONFIG] Added stream config# 7",
                                                     "I [CONFIG] Added stream config# 2"}));
    auto const streams = c->getStreamConfigs();
    // Position 2 holds stream 3, so stream 2 went after the end; the gaps are no streams.
    EXPECT_EQ(keysOf(streams), (std::set<unsigned long>{2, 3, 7}));
    EXPECT_EQ(c->stream_ID(7), 7u);
    EXPECT_EQ(c->stream_ID(8), 2u);
    EXPECT_EQ(c->stream_ID(3), 0u);
    EXPECT_EQ(streams.at(7).path, "/seven");
    EXPECT_EQ(streams.at(7).authHash, "h7");
    EXPECT_EQ(streams.at(7).maxUser, 9u);
    EXPECT_EQ(streams.at(7).relayURL.url(), "http://r:1/");
    EXPECT_EQ(streams.at(7).password, ""); // passwords are not stored
    EXPECT_TRUE(c->read_stream_maxUser(7));
    EXPECT_EQ(streams.at(2).path, "/two");
    EXPECT_EQ(streams.at(3).path, "");
}

TEST_F(configStreams, addRefusesAnIdBeyondTheListLimit) {
    auto const c = loaded("streamid_1=1\n");
    logCapture log;
    c->addStreamConfig(config::streamConfig(4000000000UL, "", "", "", 0, "", "", "", true, true));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"E [CONFIG] Could not add stream config# 4000000000 "
                                       "(stream positions end at 1024)"});
    EXPECT_EQ(c->count_stream_ID(), 2u);
}

TEST_F(configStreams, removedStreamStaysGoneAndOthersKeepTheirRecords) {
    auto const c = loaded("streamid_1=1\nstreamid_2=2\nstreamid_3=3\n"
                          "streampath_1=/a\nstreampath_2=/b\nstreampath_3=/c\n"
                          "streamrelayurl_2=http://r:1/\nstreampassword_2=own2\n");
    auto const before = c->getStreamConfigs();
    logCapture log;
    c->removeStreamConfig(before.at(2));
    c->removeStreamConfig(config::streamConfig());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"I [CONFIG] Removed stream config# 2"});
    auto const after = c->getStreamConfigs();
    ASSERT_EQ(keysOf(after), (std::set<unsigned long>{1, 3}));
    EXPECT_EQ(after.at(1).path, "/a");
    EXPECT_EQ(after.at(3).path, "/c");
    EXPECT_TRUE(c->getRelayList().empty());
    // Its values are forgotten with it: the id falls back to the server-wide values again.
    EXPECT_EQ(c->stream_path(2), "");
    EXPECT_FALSE(c->read_stream_path(2));
    EXPECT_FALSE(c->read_stream_relayURL(2));
    EXPECT_EQ(c->effective_stream_password(2), c->password());

    // Neither the rewrite nor a reload brings it back, and no stream 0 appears.
    c->rewriteConfigFile();
    config back;
    ASSERT_TRUE(back.load(path));
    EXPECT_EQ(keysOf(back.getStreamConfigs()), (std::set<unsigned long>{1, 3}));
    EXPECT_TRUE(back.deferredLogMessages().empty());
}

TEST_F(configStreams, removingAPaddedStreamOneKeepsItGone) {
    auto const c = loaded("streamid_3=3\n");
    ASSERT_EQ(keysOf(c->getStreamConfigs()), (std::set<unsigned long>{1, 3}));
    c->removeStreamConfig(config::streamConfig(1, "", "", "", 0, "", "", "", true, true));
    EXPECT_EQ(keysOf(c->getStreamConfigs()), (std::set<unsigned long>{3}));
    c->rewriteConfigFile();
    config back;
    ASSERT_TRUE(back.load(path));
    EXPECT_EQ(keysOf(back.getStreamConfigs()), (std::set<unsigned long>{3}));
}

} // namespace
