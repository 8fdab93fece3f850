// Directory protocol 2 through a real network thread against the loopback directory double:
// the XML envelope and POST of add, update and remove, the answers read into the station
// table, the add states 0 to 4, the re-send rule and the pending request count.
#include "directory/yp2.h"

#include "directoryTestKit.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kxtest;
using uniString::utf8;

namespace {

// The request bodies are compared byte for byte, so the line ends here count, also in the
// Content-Length checks.
const std::string envelope = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n";

// A refusal is written as a statuscode inside resp while the HTTP status stays 200. This separates
// refusals by the directory from HTTP failures, which webClient retries by itself.
std::string xmlAnswer(const std::string& inner) {
    return httpAnswer(200, "OK", "<?xml version=\"1.0\"?><yp><resp>" + inner + "</resp></yp>");
}

// Carries the id and the updatefreq an add needs to become listed, and no status element. The id
// goes in unescaped, so a caller must pass "late&amp;id" for an id with an ampersand.
std::string listedAnswer(const std::string& id = "srv-9", const std::string& freq = "240") {
    return xmlAnswer("<id>" + id + "</id><updatefreq>" + freq +
                     "</updatefreq><station><name>Night</name><genre>Jazz</genre>"
                     "<url>http://n.test</url></station>");
}

// Enough for an update or a remove. An add answered with it ends as failed, because it has no id.
const std::string okAnswer = xmlAnswer("<status><statuscode>200</statuscode></status>");

const std::string listedLine = "I [YP2] Connected to 127.0.0.1. The station should now be listed "
                               "in the Larkspan Radio Directory (YP).";
const std::string delistedLine = "I [YP2] Disconnected from 127.0.0.1. The station should now be "
                                 "de-listed from the Larkspan Radio Directory (YP).";

// The static calls of yp2 work on a table of stations found by key, and the client from start()
// carries their requests. A test drives an entry through its states with add, update and remove,
// and waits for settled() or for a state before it looks at the result. The thread is declared
// after the double, the clock and the log, so it is destroyed before them.
class yp2Test : public ::testing::Test {
protected:
    capturedLog log;
    offsetClock clock;
    directoryDouble directory;
    networkThread thread;
    // Owned by the network thread. Kept here for the testing calls that are not static.
    yp2* client = nullptr;
    const urlUtils::urlBuilder streamUrl{utf8(), "8000", "/stream"};

    void SetUp() override {
        configureDirectory(directory.port());
        // Wide line and send limits: the tests move the clock on by whole resend periods, which
        // an exchange under way must not take for silence.
        globalConfig.setOption("autodumpsourcetime", "100000");
        // Resend periods then pass only through clock.advance(), so a slow run cannot cause an
        // extra add.
        clock.freeze();
        // The time-out is read once and then kept, so without this reset a test could work with
        // the value an earlier one left behind.
        yp2::resetResendTimeoutForTesting();
        directory.setDefault(directoryDouble::answer(okAnswer));
    }
    void TearDown() override {
        thread.stop();
        globalConfig.clearAll();
    }
    void start() {
        client = new yp2;
        client->setRetrySleepSecondsForTesting(0);
        thread.add(client);
    }
    // Key 0 asks for a new key; any other key adds the stream under that key. The default hash
    // contains "&" to show that it is escaped in the XML.
    yp2::addResult addStream(unsigned int key, const utf8& authhash = "hash&1",
                             const utf8& source = "", const utf8& relay = "") {
        return yp2::add(key, authhash, 128000, streamUrl, 32, "audio/mpeg", relay, source);
    }
    // The numbers 3, 95, 1 and 2 are those of updateBody. The metadata is XML itself and is
    // inserted unescaped, while the source "Enc<1>" is escaped.
    yp2::updateResult updateStream(unsigned int key, const utf8& metadata = "\t<a>x</a>") {
        return yp2::update(key, "hash&1", 3, 95, 1, 2, metadata, "Enc<1>");
    }
    // Drops the station details. A key without an entry gives addState_none.
    yp2::addState_t stateOf(unsigned int key) {
        yp2::stationInfo info;
        return yp2::getStationInfo(key, info);
    }
    // Waits until no request is queued or under way. Tests call it before they read states or send
    // the next command for the same key.
    bool settled() {
        return eventually([] { return yp2::pendingRequests() == 0; });
    }
    // The index counts the requests of the whole test. After listStream() the add has used index
    // 0, so the first update is at 1.
    std::string body(std::size_t index) {
        EXPECT_TRUE(directory.waitForRequests(index + 1, std::chrono::seconds(5))) << log.dump();
        const auto sent = directory.requests();
        return sent.size() > index ? requestBody(sent[index]) : std::string();
    }
    // A new stream listed with the directory id srv-9, under the key expected.
    void listStream(unsigned int key = 1) {
        directory.script(directoryDouble::answer(listedAnswer()));
        ASSERT_EQ(addStream(0).key, key);
        ASSERT_TRUE(eventually([&] { return stateOf(key) == yp2::addState_listed; })) << log.dump();
    }
};

// The empty source is written as "Legacy / Unknown", and the empty relay leaves out the relayurl
// element.
const std::string addBody = envelope + "<cmd op=\"add\" seq=\"1\">\n"
                                       "<url>\n"
                                       "<protocol>http</protocol>\n"
                                       "<port>8000</port>\n"
                                       "<path>/stream</path>\n"
                                       "</url>\n"
                                       "<bitrate>128000</bitrate>\n"
                                       "<mimetype>audio/mpeg</mimetype>\n"
                                       "<maxclients>32</maxclients>\n"
                                       "<authhash>hash&amp;1</authhash>\n"
                                       "<source>Legacy / Unknown</source>\n"
                                       "</cmd>\n"
                                       "</yp>";

const std::string updateBody = envelope + "<cmd op=\"update\" seq=\"1\">\n"
                                          "<id>srv-9</id>\n"
                                          "<authhash>hash&amp;1</authhash>\n"
                                          "<source>Enc&lt;1&gt;</source>\n"
                                          "<stats>\n"
                                          "<listeners>3</listeners>\n"
                                          "<avglistentime>95</avglistentime>\n"
                                          "<newsessions>1</newsessions>\n"
                                          "<connects>2</connects>\n"
                                          "</stats>\n"
                                          "<metadata>\n"
                                          "\t<a>x</a></metadata>\n"
                                          "</cmd>\n"
                                          "</yp>";

const std::string removeBody = envelope + "<cmd op=\"remove\" seq=\"1\">\n"
                                          "<id>srv-9</id>\n"
                                          "<authhash>hash&amp;1</authhash>\n"
                                          "</cmd>\n"
                                          "</yp>";

TEST_F(yp2Test, addsListsUpdatesAndRemovesAStream) {
    // The gate holds the answer to the add back, so that the pending state can be looked at before
    // the stream is listed.
    directory.script(directoryDouble::gatedAnswer(listedAnswer()));
    directory.script(directoryDouble::answer(xmlAnswer("<updatefreq>600</updatefreq>")));
    start();

    yp2::addResult added = addStream(0);
    EXPECT_EQ(added.key, 1u);
    EXPECT_TRUE(added.sent);
    EXPECT_EQ(body(0), addBody);
    const std::string sent = directory.requests()[0];
    EXPECT_EQ(requestLine(sent), "POST /yp2 HTTP/1.1");
    EXPECT_EQ(requestHeader(sent, "Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(requestHeader(sent, "Content-Length"), std::to_string(addBody.size()));
    EXPECT_EQ(requestHeader(sent, "Host"), "127.0.0.1");
    EXPECT_EQ(yp2::pendingRequests(), 1u);
    EXPECT_EQ(stateOf(1), yp2::addState_pending);
    // Adding a key again while its add is pending sends nothing. The same call further down shows
    // this for a listed stream too.
    EXPECT_FALSE(addStream(1).sent);

    directory.openGate();
    ASSERT_TRUE(eventually([&] { return stateOf(1) == yp2::addState_listed; })) << log.dump();
    EXPECT_TRUE(log.has(listedLine));
    yp2::stationInfo info;
    ASSERT_EQ(yp2::getStationInfo(1, info), yp2::addState_listed);
    EXPECT_EQ(info.name, utf8("Night"));
    EXPECT_EQ(info.genre, utf8("Jazz"));
    EXPECT_EQ(info.url, utf8("http://n.test"));
    EXPECT_EQ(info.updatefreq, 240);
    EXPECT_EQ(info.logString(), utf8("title=Night genre=Jazz"));
    yp2::yp2_server_state entry;
    ASSERT_TRUE(client->entryForTesting(1, entry));
    // State 2 is the listed state. The entry's text includes the directory id, which the station
    // info alone does not show.
    EXPECT_EQ(entry.logString(), utf8("key=1 state=2 serverId=srv-9 title=Night genre=Jazz"));
    EXPECT_EQ(entry.pendingCount, 0);
    EXPECT_FALSE(addStream(1).sent);

    yp2::updateResult updated = updateStream(1);
    EXPECT_TRUE(updated.sent);
    // An update returns the interval known before its own answer: 240 from the add. The 600
    // answered to it is returned by the next update.
    EXPECT_EQ(updated.updatefreq, 240);
    EXPECT_EQ(body(1), updateBody);
    ASSERT_TRUE(settled());
    EXPECT_EQ(updateStream(1).updatefreq, 600);
    ASSERT_TRUE(settled());

    yp2::remove(1, "hash&1");
    // Index 3: the add was 0 and the two updates were 1 and 2.
    EXPECT_EQ(body(3), removeBody);
    EXPECT_EQ(requestHeader(directory.requests()[3], "Content-Length"),
              std::to_string(removeBody.size()));
    ASSERT_TRUE(settled());
    EXPECT_EQ(stateOf(1), yp2::addState_none);
    EXPECT_TRUE(log.has(delistedLine)) << log.dump();
    // The stream keeps its key; adding it again registers it afresh.
    EXPECT_TRUE(addStream(1).sent);
    EXPECT_EQ(body(4), addBody);
}

TEST_F(yp2Test, readsAnAddAnswerFramedAsChunkedInAnyLetterCase) {
    const std::string listed = listedAnswer();
    // Cuts the XML out of the ready HTTP answer by skipping the 4 bytes of the blank line, so it
    // can be sent again in chunks.
    const std::string xml = listed.substr(listed.find("\r\n\r\n") + 4);
    std::ostringstream size;
    // Chunk sizes are written in hexadecimal.
    size << std::hex << xml.size();
    directory.script(directoryDouble::answer(
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: Chunked\r\n\r\n" +
        size.str() + "\r\n" + xml + "\r\n0\r\n\r\n"));
    start();
    ASSERT_EQ(addStream(0).key, 1u);
    ASSERT_TRUE(eventually([&] { return stateOf(1) == yp2::addState_listed; })) << log.dump();
    yp2::stationInfo info;
    ASSERT_EQ(yp2::getStationInfo(1, info), yp2::addState_listed);
    EXPECT_EQ(info.name, utf8("Night"));
}

TEST_F(yp2Test, writesSourceRelayAndDefaultUrlParts) {
    start();
    // Scheme and path are empty here and must be filled in as "http" and "/".
    const urlUtils::urlBuilder bare{"", urlUtils::urlAuthority(utf8(), "8010", utf8()), utf8(),
                                    urlUtils::urlQuery()};
    // Edge values: a bitrate of -1 is written as it is, and the largest 32-bit listener count must
    // not turn negative. The relay adds a relayurl after the source, with its angle brackets
    // escaped.
    yp2::add(0, "h", -1, bare, 4294967295UL, "audio/aacp", "http://up.test/<1>", "Enc & Co");
    EXPECT_EQ(body(0), envelope + "<cmd op=\"add\" seq=\"1\">\n"
                                  "<url>\n"
                                  "<protocol>http</protocol>\n"
                                  "<port>8010</port>\n"
                                  "<path>/</path>\n"
                                  "</url>\n"
                                  "<bitrate>-1</bitrate>\n"
                                  "<mimetype>audio/aacp</mimetype>\n"
                                  "<maxclients>4294967295</maxclients>\n"
                                  "<authhash>h</authhash>\n"
                                  "<source>Enc &amp; Co</source>\n"
                                  "<relayurl>http://up.test/&lt;1&gt;</relayurl>\n"
                                  "</cmd>\n"
                                  "</yp>");
}

TEST_F(yp2Test, sendsTheRemoveAskedDuringAPendingAddOnceTheAddIsAnswered) {
    directory.script(directoryDouble::gatedAnswer(listedAnswer("late&amp;id")));
    start();
    ASSERT_TRUE(addStream(0).sent);
    ASSERT_TRUE(directory.waitForRequests(1, std::chrono::seconds(5)));
    // The directory id is not known until the add is answered, so the remove can only be noted. A
    // second remove in that state is logged as an error and changes nothing.
    yp2::remove(1, "other");
    EXPECT_EQ(stateOf(1), yp2::addState_removePending);
    yp2::remove(1, "other");
    EXPECT_TRUE(log.has("E [YP2] [YP2] pvt_remove Internal error. Bad state"));
    EXPECT_EQ(directory.requests().size(), 1u);

    directory.openGate();
    // The held remove goes out with the id from the late answer. It uses the hash of the add,
    // "hash&1", and not the "other" passed to remove(). The id was unescaped on reading and is
    // escaped again here.
    EXPECT_EQ(body(1), envelope + "<cmd op=\"remove\" seq=\"1\">\n"
                                  "<id>late&amp;id</id>\n"
                                  "<authhash>hash&amp;1</authhash>\n"
                                  "</cmd>\n"
                                  "</yp>");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(log.has("W [YP2] remove called while add was pending. Reissuing remove. key=1"));
    EXPECT_TRUE(log.has(delistedLine));
    EXPECT_EQ(stateOf(1), yp2::addState_none);
    EXPECT_EQ(directory.requests().size(), 2u);
}

TEST_F(yp2Test, erasesTheEntryWhenTheAddAnsweredAfterARemoveIsRefused) {
    directory.script(directoryDouble::gatedAnswer(
        xmlAnswer("<status><statuscode>403</statuscode><statustext>No</statustext></status>")));
    start();
    ASSERT_TRUE(addStream(0).sent);
    ASSERT_TRUE(directory.waitForRequests(1, std::chrono::seconds(5)));
    // Notes a remove for an add that the directory then refuses. Nothing was listed, so there is
    // nothing to take back: the entry is erased and no second request is sent.
    yp2::remove(1, "hash&1");
    directory.openGate();
    ASSERT_TRUE(settled());
    yp2::yp2_server_state entry;
    EXPECT_FALSE(client->entryForTesting(1, entry));
    EXPECT_TRUE(log.has("E [YP2] add error. key=1 code=403 text=No"));
    EXPECT_TRUE(log.has("W [YP2] remove called while add was pending. Deleting serverMap entry "
                        "key=1"));
    EXPECT_EQ(directory.requests().size(), 1u);
}

// An answer that must not list the stream, with the two log lines it has to leave directly after
// each other.
struct unusableCase {
    const char* name;
    std::string answer;
    std::string reason;  // the first error line, after "E [YP2] "; a prefix when it ends in "..."
    std::string failure; // the connection-failure line
};

TEST_F(yp2Test, movesRefusedOrUnusableAddAnswersToFailed) {
    // Without an error element in the answer, code and message are empty, which leaves two blanks
    // before the brackets.
    const std::string noCode = "E [YP2] Connection attempt failed. YP2 error code is  ()";
    // An empty statuscode is read as 0 and refused, while a missing status element is no obstacle
    // to a listing. Keys are handed out in turn from 1, so the keys in the first two texts depend
    // on the order of the cases. The parser's own wording is left open by ending the text in
    // "...".
    const unusableCase cases[] = {
        {"refused",
         xmlAnswer("<status><statuscode>500</statuscode><statustext>Busy</statustext></status>"
                   "<error><code>E42</code><message>try later</message></error>"),
         "add error. key=1 code=500 text=Busy",
         "E [YP2] Connection attempt failed. YP2 error code is E42 (try later)"},
        {"empty status code", xmlAnswer("<status><statuscode></statuscode></status>"),
         "add error. key=2 code=0 text=", noCode},
        {"no id",
         xmlAnswer("<updatefreq>5</updatefreq><station><name>n</name><genre>g</genre>"
                   "</station>"),
         "/yp/resp/id missing", noCode},
        {"no updatefreq", xmlAnswer("<id>1</id>"), "/yp/resp/updatefreq missing", noCode},
        {"not xml", httpAnswer(200, "OK", "oops <"), "XML parser error: ...", noCode},
        {"empty body", httpAnswer(200, "OK", ""), "XML parser error: ...", noCode},
    };
    start();
    unsigned int key = 0;
    for (const auto& c : cases) {
        directory.script(directoryDouble::answer(c.answer));
        key = addStream(0).key;
        ASSERT_TRUE(settled()) << c.name;
        EXPECT_EQ(stateOf(key), yp2::addState_failed) << c.name;
        const auto lines = log.lines();
        bool found = false;
        // Looks at pairs of neighbouring lines. The bound i + 1 < lines.size() keeps the second
        // line in range and also holds for an empty log.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string wanted = "E [YP2] " + c.reason;
            // A text ending in "..." is compared without these three characters, as the start of
            // the line; any other must match in full.
            bool match =
                wanted.size() > 3 && wanted.compare(wanted.size() - 3, 3, "...") == 0
                    ? lines[i].compare(0, wanted.size() - 3, wanted, 0, wanted.size() - 3) == 0
                    : lines[i] == wanted;
            if (match && lines[i + 1] == c.failure)
                found = true;
        }
        EXPECT_TRUE(found) << c.name << "\n" << log.dump();
    }
    // A failed entry takes no updates, and the default interval of 300 is returned.
    yp2::updateResult result = updateStream(key);
    EXPECT_FALSE(result.sent);
    EXPECT_EQ(result.updatefreq, 300);
}

TEST_F(yp2Test, resendsAFailedAddOnlyAfterTheResendTimeout) {
    directory.script(
        directoryDouble::answer(xmlAnswer("<status><statuscode>500</statuscode></status>")));
    directory.script(
        directoryDouble::answer(xmlAnswer("<status><statuscode>500</statuscode></status>")));
    start();
    ASSERT_TRUE(addStream(0).sent);
    ASSERT_TRUE(settled());
    ASSERT_EQ(stateOf(1), yp2::addState_failed);
    // 59 seconds after the failed add the key is still blocked; the second added below makes 60
    // and lets it through.
    clock.advance(59);
    EXPECT_FALSE(addStream(1).sent);
    // The time-out was read once: a later change of yptimeout does not move it.
    globalConfig.setOption("yptimeout", "5");
    clock.advance(1);
    EXPECT_TRUE(addStream(1).sent);
    ASSERT_TRUE(settled());
    ASSERT_EQ(stateOf(1), yp2::addState_failed);
    // A clock set back restarts the count from the moment it is noticed.
    clock.advance(-100);
    // The clock now stands at -40, counted from the start of the test. This call notices the jump
    // back and starts counting there, so 19 is still too early and 20, a full 60 seconds later,
    // sends. With the first two adds that makes three requests.
    EXPECT_FALSE(addStream(1).sent);
    clock.advance(59);
    EXPECT_FALSE(addStream(1).sent);
    clock.advance(1);
    EXPECT_TRUE(addStream(1).sent);
    ASSERT_TRUE(settled());
    EXPECT_EQ(directory.requests().size(), 3u);
}

TEST_F(yp2Test, readsUpdateAnswersAndFailsTheEntryOnErrors) {
    start();
    listStream();
    // Scripted after listStream(), which scripts an answer of its own. Put earlier, these would be
    // used up by the add.
    directory.script(directoryDouble::answer(
        xmlAnswer("<updatefreq>120</updatefreq><backupserver>b.test</backupserver>"
                  "<station><name>New</name></station>")));
    directory.script(directoryDouble::answer(
        xmlAnswer("<status><statuscode>500</statuscode><statustext>Oops</statustext></status>")));
    ASSERT_TRUE(updateStream(1).sent);
    ASSERT_TRUE(settled());
    yp2::stationInfo info;
    ASSERT_EQ(yp2::getStationInfo(1, info), yp2::addState_listed);
    EXPECT_EQ(info.updatefreq, 120);
    EXPECT_EQ(info.backupserver, utf8("b.test"));
    EXPECT_EQ(info.name, utf8("New"));
    EXPECT_EQ(info.genre, utf8("Jazz")); // absent elements keep their values

    ASSERT_TRUE(updateStream(1).sent);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(log.has("E [YP2] update error. key=1 code=500 msg=Oops")) << log.dump();
    // An error answered to an update takes the stream out of the listed state, so the next update
    // is not sent.
    EXPECT_EQ(stateOf(1), yp2::addState_failed);
    EXPECT_FALSE(updateStream(1).sent);
}

TEST_F(yp2Test, sendsOnlyPlainXmlAsTheMetadataExtension) {
    // An instruction, a document type, an open element, an undefined entity, and a text that would
    // close the metadata element early and open it again. Each is dropped as a whole, but the
    // update still goes out with its figures and an empty metadata element.
    const char* unsafe[] = {
        "\t<?php run() ?><a/>", "\t<!DOCTYPE a [<!ENTITY e \"x\">]><a/>", "\t<a>unclosed",
        "\t<a>&undefined;</a>", "\t</metadata><injected/><metadata>",
    };
    // These must arrive unchanged. The extension may be empty, have several elements side by side,
    // or hold only character data and a comment.
    const char* safe[] = {"", "\t<a b=\"1\">t &amp; u</a><c/>", "\t<![CDATA[<x>]]><!-- note -->"};
    start();
    listStream();
    // Request 0 was the add made by listStream().
    std::size_t index = 1;
    for (const char* metadata : unsafe) {
        ASSERT_TRUE(updateStream(1, metadata).sent);
        const std::string sent = body(index++);
        EXPECT_NE(sent.find("<metadata>\n</metadata>\n"), std::string::npos) << metadata;
        ASSERT_TRUE(settled());
    }
    for (const char* metadata : safe) {
        ASSERT_TRUE(updateStream(1, metadata).sent);
        const std::string sent = body(index++);
        EXPECT_NE(sent.find("<metadata>\n" + std::string(metadata) + "</metadata>\n"),
                  std::string::npos)
            << metadata;
        ASSERT_TRUE(settled());
    }
}

TEST_F(yp2Test, keepsAGivenUpAddRetryableAndEndsAGivenUpRemove) {
    // With a limit of 2 the add is sent twice and given up. The entry stays in the failed state,
    // from which it can be added again.
    globalConfig.setOption("ypmaxretries", "2");
    directory.setDefault(directoryDouble::answer(httpAnswer(500, "Down", "")));
    start();
    ASSERT_TRUE(addStream(0).sent);
    ASSERT_TRUE(settled());
    EXPECT_EQ(directory.requests().size(), 2u);
    EXPECT_EQ(stateOf(1), yp2::addState_failed);

    directory.setDefault(directoryDouble::answer(okAnswer));
    // The next key is 2, because the failed stream still holds 1.
    listStream(2);
    directory.setDefault(directoryDouble::answer(httpAnswer(500, "Down", "")));
    yp2::remove(2, "hash&1");
    ASSERT_TRUE(settled());
    // For a remove that was given up the entry is gone all the same, although the directory did
    // not confirm it.
    EXPECT_EQ(stateOf(2), yp2::addState_none);
    EXPECT_TRUE(log.has("E [YP2]  Request [http://127.0.0.1:" + std::to_string(directory.port()) +
                        "/yp2] failed. Retries exceeded."));
}

TEST_F(yp2Test, handsOutKeysInTurnAndSkipsZero) {
    start();
    EXPECT_EQ(addStream(0).key, 1u);
    EXPECT_EQ(addStream(0).key, 2u);
    // The next key after the largest one would wrap to 0, which stands for "new stream" in add(),
    // so it is skipped and 1 follows.
    client->setNextKeyForTesting(4294967295u);
    EXPECT_EQ(addStream(0).key, 4294967295u);
    EXPECT_EQ(addStream(0).key, 1u); // an entry that exists already: nothing sent
    // A key that is not 0 and has no entry is taken as it is. The requests are those for 1, 2,
    // 4294967295 and 77, four in all.
    EXPECT_EQ(addStream(77).key, 77u);
    ASSERT_TRUE(settled());
    EXPECT_EQ(directory.requests().size(), 4u);
}

TEST_F(yp2Test, reportsPendingAddsOncePerStateWhenDebugging) {
    globalConfig.setOption("yp2debug", "1");
    directory.script(directoryDouble::gatedAnswer(listedAnswer()));
    start();
    ASSERT_TRUE(addStream(0).sent);
    // Updates repeat while a stream plays, so a pending add is logged once and not on each try.
    // None of the three is sent, and each returns the default interval.
    for (int i = 0; i < 3; ++i) {
        yp2::updateResult r = updateStream(1);
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(r.updatefreq, 300);
    }
    EXPECT_EQ(log.count("D [YP2] pvt_update add still pending for key=1 [1] [1]"), 1u)
        << log.dump();
    directory.openGate();
    ASSERT_TRUE(settled());
}

TEST_F(yp2Test, masksTheAuthhashInDebugLines) {
    globalConfig.setOption("yp2debug", "1");
    globalConfig.setOption("webclientdebug", "1");
    // One default answer serves all three commands; its id and interval let the add become listed,
    // without which the update would not be sent.
    directory.setDefault(directoryDouble::answer(listedAnswer()));
    start();
    ASSERT_TRUE(addStream(0, "s3cret").sent);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(yp2::update(1, "s3cret", 0, 0, 0, 0, "", "").sent);
    ASSERT_TRUE(settled());
    yp2::remove(1, "s3cret");
    ASSERT_TRUE(settled());
    std::size_t masked = 0;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        if (line.find("<authhash>****</authhash>") != std::string::npos)
            ++masked;
    }
    EXPECT_EQ(masked, 6u) << log.dump(); // three commands, each in yp2's and the client's line
    // The mask is for the log only: the request itself must carry the real hash.
    EXPECT_NE(requestBody(directory.requests()[0]).find("<authhash>s3cret</authhash>"),
              std::string::npos);
}

TEST_F(yp2Test, logsInternalErrorsForUnknownKeys) {
    start();
    yp2::updateResult r = updateStream(9);
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.updatefreq, 300);
    yp2::remove(9, "h");
    // One line from the update and one from the remove. Neither creates an entry for the unknown
    // key, whereas the add below does so for key 5.
    EXPECT_EQ(log.count("E [YP2] Internal error. key=9 does not exist in server map."), 2u);
    addStream(5);
    ASSERT_TRUE(settled());
    yp2::remove(5, "h"); // state 3 after the plain ok answer without an id: erased at once
    EXPECT_EQ(stateOf(5), yp2::addState_none);
}

// Without a client, add() returns key 0 and sends nothing, so the caller holds no usable key.
// getStationInfo() leaves the caller's structure untouched, shown by the name "kept". The address
// is set, so the silence comes from the missing client.
TEST(yp2WithoutInstance, answersDefaults) {
    capturedLog log;
    globalConfig.clearAll();
    globalConfig.setOption("ypaddr", "127.0.0.1");
    const urlUtils::urlBuilder url{utf8(), "8000", "/"};
    yp2::addResult added = yp2::add(0, "h", 1, url, 1, "m", "", "");
    EXPECT_EQ(added.key, 0u);
    EXPECT_FALSE(added.sent);
    yp2::updateResult updated = yp2::update(1, "h", 0, 0, 0, 0, "", "");
    EXPECT_EQ(updated.updatefreq, 300);
    EXPECT_FALSE(updated.sent);
    yp2::remove(1, "h");
    yp2::stationInfo info;
    info.name = "kept";
    EXPECT_EQ(yp2::getStationInfo(1, info), yp2::addState_none);
    EXPECT_EQ(info.name, utf8("kept"));
    EXPECT_EQ(yp2::pendingRequests(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
