// The administration commands on the real binary over 127.0.0.1: the ban form and unban link
// and their effect on the next connection (from 127.0.0.2), the reserved-IP form, the XML
// statistics pages, the kicks of a listener and of a source, the log view with a planted
// markup line and while tailing, the reload, a headless browser that logs in, submits the ban
// form and sees the entry listed, and the same browser opening another site's page that asks
// for a source kick without naming itself (which kicks nothing, while the administrator's own
// link, curl and an encoder's title update still work).
#include "foundation/base64.h"
#include "foundation/zeltxml.h"
#include "liveServer.h"
#include "support/browserSession.h"
#include "support/scriptedUpstream.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using livetest::httpGet;

bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

std::string const adminHeader =
    "Authorization: Basic " + base64::encode<std::string>(std::string("admin:adminpass")) + "\r\n";

std::string admin(int port, std::string const& query) {
    return httpGet(port, "/admin.cgi?" + query, adminHeader);
}

// What a page request from another loopback address gets.
std::string pageFrom(char const* address, int port) {
    int fd = kxtest::connectFrom(address, port);
    if (fd < 0) {
        return "<no connection>";
    }
    kxtest::sendAll(fd, "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    std::string answer = kxtest::readUntilClosed(fd, std::chrono::seconds(10));
    close(fd);
    return answer;
}

std::string const forbidden = "HTTP/1.1 403 Service Forbidden\r\n";

void appendToFile(std::string const& path, std::string const& text) {
    std::FILE* file = std::fopen(path.c_str(), "a");
    ASSERT_NE(nullptr, file);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

// The text between the first "<TAG>" and "</TAG>".
std::string elementText(std::string const& document, std::string const& tag) {
    size_t const open = document.find("<" + tag + ">");
    size_t const close = document.find("</" + tag + ">");
    if (open == std::string::npos || close == std::string::npos) {
        return "";
    }
    return document.substr(open + tag.size() + 2, close - open - tag.size() - 2);
}

class adminEndToEnd : public ::testing::Test {
protected:
    void start(std::vector<std::string> const& extra = {}) {
        if (kxtest::serverBinary().empty()) {
            GTEST_SKIP() << "no server binary";
        }
        server = std::make_unique<kxtest::serverProcess>(extra);
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
        port = server->portBase();
    }

    // A v1 source on stream 1, fed with a byte pattern, and the pages seeing it up.
    void startSource() {
        std::string audio(65536, '\0');
        for (size_t i = 0; i < audio.size(); ++i) {
            audio[i] = static_cast<char>((i * 2654435761u) >> 13);
        }
        encoder = std::make_unique<livetest::testEncoder>(
            port + 1, "sourcepass",
            "icy-name:Kick test\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n", audio);
        ASSERT_TRUE(encoder->loggedIn());
        for (int i = 0; i < 100; ++i) {
            if (contains(httpGet(port, "/index.html?sid=1"), "Stream is up at")) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the source did not come up";
    }

    void TearDown() override { encoder.reset(); }

    std::unique_ptr<kxtest::serverProcess> server;
    std::unique_ptr<livetest::testEncoder> encoder;
    int port = 0;
};

// A listener that keeps reading what the server sends until the server closes.
class drainingListener {
public:
    explicit drainingListener(int port) {
        fd = livetest::connectWithTimeout(port, 15);
        livetest::sendAll(fd, "GET / HTTP/1.0\r\nUser-Agent: kicktest/1.0\r\n\r\n");
        head = livetest::readHead(fd);
    }
    ~drainingListener() { kxtest::closeIfOpen(fd); }
    // True when the server closed the connection before the read time-out.
    bool closedByServer() {
        char buffer[8192];
        for (;;) {
            ssize_t const n = recv(fd, buffer, sizeof(buffer), 0);
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                return errno != EAGAIN && errno != EWOULDBLOCK;
            }
        }
    }
    std::string head;

private:
    int fd = -1;
};

} // namespace

TEST_F(adminEndToEnd, banFormBansTheNextConnectionAndTheUnbanLinkLiftsIt) {
    start();
    std::string const banFile = server->directory() + "/kx_serv.ban";
    std::string const fileBefore = kxtest::readFile(banFile);
    ASSERT_FALSE(contains(pageFrom("127.0.0.2", port), forbidden));

    std::string const added = admin(port, "mode=banip&sid=1&ip1=127&ip2=0&ip3=0&ip4=2&banmsk=255");
    EXPECT_TRUE(contains(added, "HTTP/1.1 302 Found\r\n"));
    EXPECT_TRUE(contains(added, "Location: /admin.cgi?mode=viewban&sid=1\r\n"));
    std::string const page = admin(port, "mode=viewban&sid=1");
    EXPECT_TRUE(contains(page, "<li><b>127.0.0.2</b> : <b></b> - single ip ban - <a "
                               "href=\"/admin.cgi?mode=unbandst&bandst=127.0.0.2&banmsk=255&"
                               "sid=1&tk="));

    EXPECT_EQ(0u, pageFrom("127.0.0.2", port).find(forbidden));
    EXPECT_FALSE(contains(pageFrom("127.0.0.1", port), forbidden));
    EXPECT_EQ(fileBefore, kxtest::readFile(banFile)); // written at shutdown only

    std::string const refused =
        admin(port, "mode=banip&sid=1&ip1=300&ip2=0&ip3=0&ip4=2&banmsk=255");
    EXPECT_TRUE(contains(refused, "Location: /admin.cgi?sid=1\r\n"));

    std::string const removed = admin(port, "mode=unbandst&bandst=127.0.0.2&banmsk=255&sid=1");
    EXPECT_TRUE(contains(removed, "Location: /admin.cgi?mode=viewban&sid=1\r\n"));
    EXPECT_FALSE(contains(pageFrom("127.0.0.2", port), forbidden));
    EXPECT_TRUE(contains(admin(port, "mode=viewban&sid=1"), "<b>No Ban Entries</b>"));
}

TEST_F(adminEndToEnd, reservedAddressFormAddsAndTheClearLinkRemoves) {
    start();
    std::string const added = admin(port, "mode=ripip&sid=1&ip1=127&ip2=0&ip3=0&ip4=2");
    EXPECT_TRUE(contains(added, "Location: /admin.cgi?mode=viewrip&sid=1\r\n"));
    EXPECT_TRUE(contains(admin(port, "mode=viewrip&sid=1"),
                         "<li><b>127.0.0.2</b> - <a href=\"/admin.cgi?sid=1&mode=unripdst&"
                         "ripdst=127.0.0.2&tk="));
    admin(port, "sid=1&mode=unripdst&ripdst=127.0.0.2");
    EXPECT_TRUE(contains(admin(port, "mode=viewrip&sid=1"), "<b>No Reserved IP Entries</b>"));
    EXPECT_TRUE(
        contains(admin(port, "mode=ripip&sid=1&ip1=127&ip2=0&ip3=0"), "<h3>Invalid resource</h3>"));
}

TEST_F(adminEndToEnd, everyStatisticsPageParsesAsXml) {
    start();
    startSource();
    for (int page = 0; page <= 7; ++page) {
        std::string const answer = admin(port, "mode=viewxml&sid=1&page=" + std::to_string(page));
        SCOPED_TRACE(answer);
        size_t const body = answer.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, body);
        std::string const document = answer.substr(body + 4);
        EXPECT_TRUE(
            contains(answer, "Content-Length: " + std::to_string(document.size()) + "\r\n"));
        std::unique_ptr<zeltxml::node> root;
        ASSERT_NO_THROW(root.reset(zeltxml::parseXML(document)));
        EXPECT_EQ("LARKSPANSERVER", root->name());
    }
    std::string const stats = admin(port, "mode=viewxml&sid=1&page=1");
    EXPECT_EQ("1", elementText(stats, "STREAMSTATUS"));
    EXPECT_EQ("Kick test", elementText(stats, "SERVERTITLE"));
}

TEST_F(adminEndToEnd, kickedListenerIsClosedAndASourceKickEndsTheStreamAndItsListeners) {
    start();
    startSource();
    drainingListener kicked(port);
    ASSERT_TRUE(contains(kicked.head, "200")) << kicked.head;
    std::string key;
    for (int i = 0; i < 100 && key.empty(); ++i) {
        key = elementText(admin(port, "mode=viewxml&sid=1&page=3"), "POINTER");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(0u, key.find("0x"));
    EXPECT_TRUE(contains(admin(port, "mode=kickdst&sid=1&kickdst=" + key),
                         "Location: /admin.cgi?sid=1\r\n"));
    EXPECT_TRUE(kicked.closedByServer());
    EXPECT_TRUE(server->waitForOutput(" kicked\n"));

    drainingListener second(port);
    ASSERT_TRUE(contains(second.head, "200")) << second.head;
    EXPECT_TRUE(contains(admin(port, "mode=kicksrc&sid=1"), "Location: /admin.cgi?sid=1\r\n"));
    EXPECT_TRUE(second.closedByServer());
    EXPECT_EQ("0", elementText(admin(port, "mode=viewxml&sid=1&page=1"), "STREAMSTATUS"));
}

TEST_F(adminEndToEnd, logViewShowsAPlantedMarkupLineAsText) {
    start();
    appendToFile(server->logFilePath(),
                 std::string(20000, '-') +
                     "\n2024-01-01 00:00:00\tI\tmsg:<script>alert(1)</script>\n");
    std::string const answer = admin(port, "mode=viewlog&sid=1");
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nConnection: close\r\n"
                              "\r\n"));
    EXPECT_TRUE(contains(answer, "<b>Larkspan Log</b><pre>"));
    EXPECT_TRUE(contains(answer, "msg:&lt;script&gt;alert(1)&lt;/script&gt;\n"));
    EXPECT_FALSE(contains(answer, "<script>"));
    EXPECT_TRUE(contains(answer, "[MAIN] "));
    std::string const foot = "</pre></font></body></html>";
    ASSERT_GE(answer.size(), foot.size());
    EXPECT_EQ(foot, answer.substr(answer.size() - foot.size()));
}

TEST_F(adminEndToEnd, tailingLogViewFollowsTheGrowingFile) {
    start({"cpucount=1"});
    int fd = livetest::connectWithTimeout(port, 1);
    ASSERT_GE(fd, 0);
    livetest::sendAll(fd, "GET /admin.cgi?mode=viewlog&viewlog=tail&sid=1 HTTP/1.0\r\n" +
                              adminHeader + "\r\n");
    std::string received;
    auto readMore = [&]() {
        char buffer[8192];
        ssize_t const n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
        return n != 0;
    };
    for (int i = 0; i < 20 && !contains(received, "<b>Larkspan Log (Tailing)</b><pre>"); ++i) {
        readMore();
    }
    ASSERT_TRUE(contains(received, "<b>Larkspan Log (Tailing)</b><pre>")) << received;

    appendToFile(server->logFilePath(), "tail marker <b>\n");
    // Any other connection gives the view's network thread a pass; the view also reads again
    // on its own within its poll interval.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!contains(received, "tail marker &lt;b&gt;\n") &&
           std::chrono::steady_clock::now() < deadline) {
        httpGet(port, "/index.html");
        if (!readMore()) {
            break;
        }
    }
    EXPECT_TRUE(contains(received, "tail marker &lt;b&gt;\n"));
    EXPECT_FALSE(contains(received, "</pre></font></body></html>"));
    close(fd);
}

TEST_F(adminEndToEnd, reloadRedirectsToTheSummaryAndAnUnreadableFileChangesNothing) {
    start();
    std::string const conf = server->configPath();
    std::string const answer = admin(port, "mode=reload");
    EXPECT_TRUE(contains(answer, "HTTP/1.1 302 Found\r\n"));
    EXPECT_TRUE(contains(answer, "Location: /admin.cgi?sid=0\r\n"));
    EXPECT_TRUE(
        server->waitForOutput("[CONFIG] Completed stream config reload from `" + conf + "'."));

    ASSERT_EQ(0, std::rename(conf.c_str(), (conf + ".away").c_str()));
    std::string const failed = admin(port, "mode=reload&force=1");
    EXPECT_TRUE(contains(failed, "HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_TRUE(contains(failed, "Nothing was changed."));
    // The old credentials still hold.
    EXPECT_TRUE(contains(admin(port, "mode=viewban&sid=1"), "Larkspan Ban List"));
}

TEST_F(adminEndToEnd, browserLogsInSubmitsTheBanFormAndSeesTheEntryListed) {
    std::string const browser = kxtest::browserSession::findBrowser();
    if (browser.empty()) {
        GTEST_SKIP() << "chromium is needed";
    }
    start();
    kxtest::browserSession session(browser);
    ASSERT_TRUE(session.ready());
    ASSERT_TRUE(session.setExtraHeader(
        "Authorization", "Basic " + base64::encode<std::string>(std::string("admin:adminpass"))));
    std::string const site = "http://127.0.0.1:" + std::to_string(port);

    ASSERT_TRUE(session.navigate(site + "/admin.cgi"));
    ASSERT_TRUE(session.waitForPage("/admin.cgi"));
    EXPECT_TRUE(contains(session.bodyText(), "Total Available Streams: 0"));

    ASSERT_TRUE(session.navigate(site + "/admin.cgi?sid=1&mode=viewban"));
    ASSERT_TRUE(session.waitForPage("sid=1&mode=viewban"));
    EXPECT_TRUE(contains(session.bodyText(), "No Ban Entries"));

    EXPECT_EQ("submitted",
              session.evaluate("(function () {"
                               "  var field = function (n) {"
                               "    return document.querySelectorAll('input[name=' + n + ']')[0];"
                               "  };"
                               "  field('ip1').value = '127'; field('ip2').value = '0';"
                               "  field('ip3').value = '0'; field('ip4').value = '2';"
                               "  document.querySelector('input[value=\"Ban Single Host\"]')"
                               "      .click();"
                               "  return 'submitted';"
                               "})()"));
    // The form's request redirects to the list page, with its parameters in the other order.
    ASSERT_TRUE(session.waitForPage("/admin.cgi?mode=viewban&sid=1"));
    std::string const text = session.bodyText();
    EXPECT_TRUE(contains(text, "Ban Entry List:")) << text;
    EXPECT_TRUE(contains(text, "127.0.0.2 : - single ip ban - unban")) << text;
    EXPECT_EQ(0u, pageFrom("127.0.0.2", port).find(forbidden));
}

namespace {

// The stream's state as the statistics show it: "1" while a source feeds it.
std::string streamStatus(int port) {
    return elementText(admin(port, "mode=viewxml&sid=1&page=1"), "STREAMSTATUS");
}

} // namespace

// A page served from another port of the same host asks for a kick with an image that sends no
// Referer (and, as every image, no Origin); the browser holds the administrator's credentials.
// Its Sec-Fetch-Site field ("same-site") still tells the server that the page was not its own.
TEST_F(adminEndToEnd, anotherPortsPageWithoutReferrerKicksNothingWhileOwnLinksAndProgramsDo) {
    std::string const browser = kxtest::browserSession::findBrowser();
    if (browser.empty()) {
        GTEST_SKIP() << "chromium is needed";
    }
    ASSERT_FALSE(kxtest::findProgram("curl").empty()) << "curl is needed";
    start();
    startSource();
    std::string const site = "http://127.0.0.1:" + std::to_string(port);
    kxtest::scriptedUpstream otherSite([&site](kxtest::scriptedUpstream::connection_t& c) {
        c.send("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
               "<html><body><img referrerpolicy=\"no-referrer\" src=\"" +
               site + "/admin.cgi?sid=1&mode=kicksrc\"></body></html>");
    });
    kxtest::browserSession session(browser);
    ASSERT_TRUE(session.ready());
    ASSERT_TRUE(session.setExtraHeader(
        "Authorization", "Basic " + base64::encode<std::string>(std::string("admin:adminpass"))));

    ASSERT_TRUE(session.navigate(otherSite.url("/cute-cats.html")));
    ASSERT_TRUE(session.waitForPage("/cute-cats.html"));
    EXPECT_TRUE(server->waitForLogLine(
        "Administration command refused. Request from another site [Sec-Fetch-Site: same-site]"));
    EXPECT_EQ("1", streamStatus(port)) << "the source was kicked";

    // The administrator's own link on the stream page.
    ASSERT_TRUE(session.navigate(site + "/admin.cgi?sid=1"));
    ASSERT_TRUE(session.waitForPage("/admin.cgi?sid=1"));
    EXPECT_EQ("clicked", session.evaluate("(function () {"
                                          "  document.querySelector('a[href*=\"mode=kicksrc\"]')"
                                          "      .click();"
                                          "  return 'clicked';"
                                          "})()"));
    for (int i = 0; i < 100 && streamStatus(port) != "0"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ("0", streamStatus(port)) << "the administrator's own kick link did not work";

    // A program with the administrator's credentials, and an encoder's title update.
    encoder.reset();
    startSource();
    std::string output;
    EXPECT_EQ(0, kxtest::runProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                     "admin:adminpass", site + "/admin.cgi?sid=1&mode=kicksrc"},
                                    output, std::chrono::seconds(20)));
    EXPECT_EQ("302", output);
    for (int i = 0; i < 100 && streamStatus(port) != "0"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ("0", streamStatus(port)) << "curl's kick did not work";
    encoder.reset();
    startSource();
    // The title update answers nothing: curl reports an empty reply (52).
    EXPECT_EQ(52, kxtest::runProgram({"curl", "-s", "-o", "/dev/null",
                                      site + "/admin.cgi?pass=sourcepass&mode=updinfo&sid=1&song="
                                             "Own%20Title"},
                                     output, std::chrono::seconds(20)));
    EXPECT_TRUE(server->waitForLogLine("[ADMINCGI] Title update [Own Title]"));
}

// Over plain HTTP to a host that is not loopback (here names the browser maps to 127.0.0.1), a
// navigation that another site's page starts carries no Origin, Referer or Sec-Fetch-Site: a
// refresh under a no-referrer policy asks for a ban with the administrator's cached credentials.
// The server refuses it, as the browser shows no sign of where it came from and the page's token
// is missing; the administrator's own unban link, followed without a Referer, carries the token
// and works.
TEST_F(adminEndToEnd, aCrossSiteNavigationIsRefusedWhileTheOwnLinkWorks) {
    std::string const browser = kxtest::browserSession::findBrowser();
    if (browser.empty()) {
        GTEST_SKIP() << "chromium is needed";
    }
    start();
    std::string const site = "http://admin.test:" + std::to_string(port);
    std::string const command = site + "/admin.cgi?sid=1&mode=bandst&bandst=127.0.0.9";
    kxtest::scriptedUpstream otherSite([&command](kxtest::scriptedUpstream::connection_t& c) {
        c.send("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
               "<html><head><meta name=\"referrer\" content=\"no-referrer\"><meta "
               "http-equiv=\"refresh\" content=\"0;url=" +
               command + "\"></head><body>cats</body></html>");
    });
    kxtest::browserSession session(browser, {"--host-resolver-rules=MAP *.test 127.0.0.1"});
    ASSERT_TRUE(session.ready());
    ASSERT_TRUE(session.setExtraHeader(
        "Authorization", "Basic " + base64::encode<std::string>(std::string("admin:adminpass"))));

    ASSERT_TRUE(session.navigate("http://cats.test:" + std::to_string(otherSite.port()) +
                                 "/cute-cats.html"));
    // The refusal's empty 403 leaves the browser on its own error page.
    EXPECT_TRUE(server->waitForLogLine("Administration command refused. Request from a browser "
                                       "without a same-origin signal or the page's token"));
    EXPECT_FALSE(contains(admin(port, "mode=viewban&sid=1"), "127.0.0.9")) << "the ban was added";

    // The administrator's own page: a ban, then its unban link followed without a Referer.
    EXPECT_TRUE(contains(admin(port, "mode=bandst&bandst=127.0.0.8&sid=1"), "302"));
    ASSERT_TRUE(session.navigate(site + "/admin.cgi?sid=1&mode=viewban"));
    ASSERT_TRUE(session.waitForPage("mode=viewban"));
    ASSERT_TRUE(contains(session.bodyText(), "127.0.0.8")) << session.bodyText();
    EXPECT_EQ("clicked", session.evaluate("(function () {"
                                          "  var m = document.createElement('meta');"
                                          "  m.name = 'referrer'; m.content = 'no-referrer';"
                                          "  document.head.appendChild(m);"
                                          "  document.querySelector('a[href*=\"mode=unbandst\"]')"
                                          "      .click();"
                                          "  return 'clicked';"
                                          "})()"));
    for (int i = 0; i < 100 && contains(admin(port, "mode=viewban&sid=1"), "127.0.0.8"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(contains(admin(port, "mode=viewban&sid=1"), "127.0.0.8"))
        << "the administrator's own unban link did not work";
}
