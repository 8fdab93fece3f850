// Test helper: runs the process's log writer with one recording element for the life of the
// object, so a test can look at the exact lines components log; the process's log flood limiter
// and listener line limiter start clean with it. One at a time per process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kxtest {

struct logLine_t {
    char type;             // 'D', 'I', 'W' or 'E'
    std::string text;      // the "msg" field
    std::string formatted; // the whole line as a log file holds it, without its time stamp
};

class logCapture {
public:
    logCapture();
    ~logCapture();
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    // Waits until a line of the type (0 for any) with exactly the text was written.
    bool waitForLine(char type, const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Stops the writer after everything posted so far is written; later posts are dropped.
    void stop();
    std::vector<logLine_t> lines() const;
    // The lines so far, each as "<type letter> <text>".
    std::vector<std::string> typedTexts() const;
    // The same, only the lines whose text holds one of the parts.
    std::vector<std::string> typedTextsHolding(const std::vector<std::string>& parts) const;
    // How many lines of the type (0 for any) hold exactly the text.
    size_t count(char type, const std::string& text) const;

    struct shared_t {
        mutable std::mutex lock;
        std::condition_variable changed;
        std::vector<logLine_t> lines;
    };

private:
    std::shared_ptr<shared_t> shared;
    bool running = false;
};

} // namespace kxtest
