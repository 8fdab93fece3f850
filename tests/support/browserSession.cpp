// The DevTools pipe client of the end-to-end tests. The browser reads commands from its file
// descriptor 3 and writes answers and events to descriptor 4, each message a JSON text ended
// by a zero byte. Test thread only; the browser is a child process in its own process group.
#include "tests/support/browserSession.h"

#include "tests/support/serverProcess.h"
#include "tests/support/streamPeers.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kxtest {

namespace {

// Runs a headless Chromium as a child process and drives one page in it over a socket pair, one
// command at a time. The constructor forks the browser, creates a page and attaches to it; page
// commands carry the session id gained there and return empty at once without it. The public
// methods build JSON parameters as text and hand them to call(), which sends them and reads
// messages until the one with its own id arrives or this time limit passes. They judge answers by
// searching their text, and a failure shows as false or an empty string.
constexpr auto callTimeout = std::chrono::seconds(30);

void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace

std::string jsonQuoted(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    // The bytes are taken as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative and fall into the control character branch. They pass through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A text search, not a parser. It takes the first match at whatever depth and needs the key, colon
// and opening quote without spaces between them. A number or object as the value does not match,
// and a missing field looks the same as an empty one.
std::string jsonStringField(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    size_t at = json.find(marker);
    if (at == std::string::npos) {
        return "";
    }
    std::string out;
    for (at += marker.size(); at < json.size() && json[at] != '"'; ++at) {
        // A backslash that is the last byte has nothing to escape and is copied as it is.
        if (json[at] != '\\' || at + 1 >= json.size()) {
            out += json[at];
            continue;
        }
        const char e = json[++at];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'u':
            if (at + 4 < json.size()) {
                appendUtf8(out, static_cast<unsigned>(
                                    std::strtoul(json.substr(at + 1, 4).c_str(), nullptr, 16)));
                // Stops on the last hex digit; the loop's own step then moves past it.
                at += 4;
            }
            break;
        // Quote, backslash and slash stand for themselves after a backslash.
        default:
            out += e;
            break;
        }
    }
    return out;
}

std::string browserSession::findBrowser() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        const std::string found = findProgram(name);
        if (!found.empty()) {
            return found;
        }
    }
    return "";
}

std::vector<std::string> headlessBrowserWords(const std::string& browserPath,
                                              const std::string& profile) {
    // The path has to come first: the constructor turns the words into argv and executes argv[0].
    std::vector<std::string> words = {browserPath,
                                      "--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + profile};
    // Chromium refuses to run as root inside its sandbox.
    if (geteuid() == 0) {
        words.push_back("--no-sandbox");
    }
    return words;
}

// Each early return leaves the session id empty, so ready() is false, while the destructor still
// cleans up whatever was opened by then.
browserSession::browserSession(const std::string& browserPath,
                               const std::vector<std::string>& extraWords)
    : profile(makeTempFolder()) {
    // One socket pair carries both directions: the browser reads its end as descriptor 3 and
    // writes it as descriptor 4; our end sends without raising SIGPIPE should it die.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        return;
    }
    std::vector<std::string> words = headlessBrowserWords(browserPath, profile);
    words.insert(words.end(), extraWords.begin(), extraWords.end());
    words.push_back("--remote-debugging-pipe");
    words.push_back("about:blank");
    const std::string logPath = profile + "/browser.log";

    child = fork();
    if (child == 0) {
        // Puts the browser at the head of its own process group, so that the destructor can kill
        // the processes it starts along with it.
        setpgid(0, 0);
        const int channel = fcntl(ends[1], F_DUPFD, 10); // out of the way of 3 and 4
        dup2(channel, 3);
        dup2(channel, 4);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        // Drops the temporary copies and what was inherited from the test process, including its
        // end of the pair. If the browser kept that end, it would not see the channel close when
        // the test process goes away.
        for (int fd = 5; fd < 1024; ++fd) {
            close(fd);
        }
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(&w[0]);
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    // With this copy left open, recv would not report the end of the channel when the browser
    // dies, and each call would wait out its deadline.
    close(ends[1]);
    channel = ends[0];
    if (child < 0) {
        return;
    }
    // No session exists yet, so this command and the next go to the browser itself; as page
    // commands they would be refused.
    const std::string target = call("Target.createTarget", "{\"url\":\"about:blank\"}", false);
    const std::string targetId = jsonStringField(target, "targetId");
    if (targetId.empty()) {
        return;
    }
    const std::string attached =
        call("Target.attachToTarget",
             "{\"targetId\":" + jsonQuoted(targetId) + ",\"flatten\":true}", false);
    sessionId = jsonStringField(attached, "sessionId");
    if (!sessionId.empty()) {
        call("Page.enable", "{}");
        call("Network.enable", "{}");
    }
}

browserSession::~browserSession() {
    if (child > 0) {
        // The negative id addresses the whole group. The test above matters: with child at -1,
        // -child would be process 1.
        kill(-child, SIGKILL);
        int status = 0;
        // Waits for the browser's end, so that it no longer writes into the profile when the
        // folder is removed.
        waitpid(child, &status, 0);
    }
    if (channel >= 0) {
        close(channel);
    }
    removeFolder(profile);
}

bool browserSession::setExtraHeader(const std::string& name, const std::string& value) {
    const std::string answer =
        call("Network.setExtraHTTPHeaders",
             "{\"headers\":{" + jsonQuoted(name) + ":" + jsonQuoted(value) + "}}");
    return answer.find("\"result\"") != std::string::npos;
}

bool browserSession::navigate(const std::string& url) {
    const std::string answer = call("Page.navigate", "{\"url\":" + jsonQuoted(url) + "}");
    return answer.find("\"frameId\"") != std::string::npos;
}

std::string browserSession::evaluate(const std::string& expression) {
    // String() makes the value arrive in quotes. A bare 3 would come back as "value":3, which
    // jsonStringField does not find.
    const std::string answer =
        call("Runtime.evaluate", "{\"expression\":" + jsonQuoted("String(" + expression + ")") +
                                     ",\"returnByValue\":true}");
    return jsonStringField(answer, "value");
}

bool browserSession::waitForPage(const std::string& addressPart,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string state = evaluate("document.readyState + ' ' + location.href");
        // The address is checked as well because the page being left may still be complete. While
        // a navigation is under way the evaluation can fail; the empty text does not match and is
        // tried again. The deadline is checked only between evaluations, so a slow one can overrun
        // it.
        if (state.rfind("complete ", 0) == 0 && state.find(addressPart) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string browserSession::call(const std::string& method, const std::string& params,
                                 bool onPage) {
    if (child <= 0 || (onPage && sessionId.empty())) {
        return "";
    }
    const int id = nextId++;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonQuoted(method) +
                          ",\"params\":" + params;
    if (onPage) {
        message += ",\"sessionId\":" + jsonQuoted(sessionId);
    }
    message += "}";
    if (!send(message)) {
        return "";
    }
    // The comma keeps id 7 from matching an answer to 71. Ids are not reused, so a late answer to
    // a command that timed out cannot pass for this one.
    const std::string answerStart = "{\"id\":" + std::to_string(id) + ",";
    const auto deadline = std::chrono::steady_clock::now() + callTimeout;
    for (;;) {
        const std::string answer = nextMessage(deadline);
        if (answer.empty() || answer.rfind(answerStart, 0) == 0) {
            return answer; // events and earlier answers are passed over
        }
    }
}

bool browserSession::send(const std::string& message) {
    std::string bytes = message;
    bytes += '\0';
    size_t sent = 0;
    // The socket may take only part of the bytes, so the rest is sent from where it stopped. The
    // closing zero byte is part of the count.
    while (sent < bytes.size()) {
        const ssize_t n = ::send(channel, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string browserSession::nextMessage(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // One recv can bring part of a message or several, so the remainder stays in pending for
        // the next call. Looking here before the clock returns a message that has already arrived
        // even after the deadline.
        const size_t end = pending.find('\0');
        if (end != std::string::npos) {
            std::string message = pending.substr(0, end);
            pending.erase(0, end + 1);
            return message;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return "";
        }
        pollfd p = {channel, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            return "";
        }
        char buffer[65536];
        const ssize_t n = recv(channel, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return "";
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace kxtest
