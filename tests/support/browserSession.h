// Test helper: a headless Chromium driven through its DevTools protocol over a pipe (no network
// port of its own). It opens one page with a fresh, empty profile, can add a header to every
// request of that page (the Authorization of a logged-in administrator), navigate, run script
// in the page and read back a text. Used by the end-to-end tests, on 127.0.0.1 only; the
// browser is killed and its profile removed with the object. One test thread.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kxtest {

class browserSession {
public:
    // Starts the browser at that path, with the extra command words given; ready() tells whether
    // a page could be opened.
    explicit browserSession(const std::string& browserPath,
                            const std::vector<std::string>& extraWords = {});
    ~browserSession();
    browserSession(const browserSession&) = delete;
    browserSession& operator=(const browserSession&) = delete;

    bool ready() const { return !sessionId.empty(); }

    // Sends the header with every request the page makes from now on.
    bool setExtraHeader(const std::string& name, const std::string& value);
    // Starts loading the URL; waitForPage tells when it has arrived.
    bool navigate(const std::string& url);
    // The string value of a script expression evaluated in the page; empty when it failed.
    std::string evaluate(const std::string& expression);
    // Waits until the page's document is complete and its address contains the text.
    bool waitForPage(const std::string& addressPart,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The text of the page's body as the browser renders it.
    std::string bodyText() { return evaluate("document.body ? document.body.innerText : ''"); }

    // The first of the usual browser program names found on PATH, or empty.
    static std::string findBrowser();

private:
    // Sends one command (on the page's session when there is one) and returns its answer.
    std::string call(const std::string& method, const std::string& params, bool onPage = true);
    bool send(const std::string& message);
    // The next whole message, or empty after the deadline.
    std::string nextMessage(std::chrono::steady_clock::time_point deadline);

    std::string profile;
    pid_t child = -1;
    int channel = -1;
    std::string pending;
    int nextId = 1;
    std::string sessionId;
};

// The command words that start the headless browser at that path with that profile folder
// (no extensions, updates or sync, nothing fetched in the background); the caller adds its own.
std::vector<std::string> headlessBrowserWords(const std::string& browserPath,
                                              const std::string& profile);

// JSON text of a string value, quotes included.
std::string jsonQuoted(const std::string& text);
// The decoded string value of the first "key":"..." in a JSON text; empty when there is none.
std::string jsonStringField(const std::string& json, const std::string& key);

} // namespace kxtest
