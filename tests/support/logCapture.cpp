// The recording log writer of the tests. Test thread and the log writer thread.
#include "tests/support/logCapture.h"

#include "foundation/logFloodLimiter.h"
#include "foundation/logMessage.h"
#include "service/lists/listenerLogLimiter.h"
#include "service/process/logWriter.h"

namespace kxtest {

namespace {

// Runs on the log writer's thread and turns each record into a logLine_t appended to the shared
// state, where the test thread reads it. It holds that state by shared_ptr, so the lines stay
// valid whichever of the element and the logCapture goes first.
class recordingElement : public ZELT_logger::logger_element<ZELT_logger::message> {
public:
    explicit recordingElement(std::shared_ptr<logCapture::shared_t> s) : shared(std::move(s)) {}
    void install() override {}
    void uninstall() override {}
    void log(const ZELT_logger::message& record) override {
        const auto& fields = record.getFields();
        const auto found = fields.find(uniString::utf8("msg"));
        const std::string formatted = ZELT_logger::logLine(record).hideAsString();
        // A record without a "msg" field gets an empty text. The cut relies on the formatted line
        // beginning with the time stamp: with a stamp of 20 characters, the kept part starts at
        // index 20.
        logLine_t line{record.typeAsChar(),
                       found == fields.end() ? std::string() : found->second.hideAsString(),
                       formatted.substr(record.getTimestamp().size())};
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->lines.push_back(line);
        shared->changed.notify_all();
    }

private:
    std::shared_ptr<logCapture::shared_t> shared;
};

bool matches(const logLine_t& line, char type, const std::string& text) {
    return (type == 0 || line.type == type) && line.text == text;
}

} // namespace

logCapture::logCapture() : shared(std::make_shared<shared_t>()) {
    // The lines a test waits for are limited lines too: what the tests before it logged in the
    // same second must not leave them out.
    processLogFloodLimiter().clearForTesting();
    processListenerLogLimiter().clearForTesting();
    auto* writer = new logWriter_t();
    writer->handler().addElement(new recordingElement(shared));
    writer->start();
    setLogSink(postToLogWriter);
    // Published only after start(), so whoever picks up the pointer finds a writer already
    // started.
    logWriter = writer;
    running = true;
}

logCapture::~logCapture() {
    stop();
}

// A second call returns at once, so a test may stop early and still let the destructor run.
void logCapture::stop() {
    if (!running) {
        return;
    }
    running = false;
    // The pointer is cleared before the done message is posted, and the writer is deleted only
    // after join(), when its thread no longer uses it.
    logWriter_t* writer = logWriter.exchange(nullptr);
    writer->postMessage(ZELT_logger::message::makeDone());
    writer->join();
    delete writer;
}

bool logCapture::waitForLine(char type, const std::string& text,
                             std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(shared->lock);
    // The condition is tested before the first wait, so a line recorded before the call counts
    // too.
    return shared->changed.wait_for(guard, timeout, [&] {
        for (const logLine_t& line : shared->lines) {
            if (matches(line, type, text)) {
                return true;
            }
        }
        return false;
    });
}

std::vector<logLine_t> logCapture::lines() const {
    std::lock_guard<std::mutex> guard(shared->lock);
    return shared->lines;
}

std::vector<std::string> logCapture::typedTexts() const {
    std::vector<std::string> result;
    for (const logLine_t& line : lines()) {
        result.push_back(std::string(1, line.type) + " " + line.text);
    }
    return result;
}

std::vector<std::string>
logCapture::typedTextsHolding(const std::vector<std::string>& parts) const {
    std::vector<std::string> result;
    for (const std::string& line : typedTexts()) {
        for (const std::string& part : parts) {
            // Searching from index 2 skips the type letter and the space: in "W low", the part "W"
            // is not found, but "low" is.
            if (line.find(part, 2) != std::string::npos) {
                result.push_back(line);
                // Keeps a line that holds several of the parts from being listed twice.
                break;
            }
        }
    }
    return result;
}

size_t logCapture::count(char type, const std::string& text) const {
    size_t n = 0;
    for (const logLine_t& line : lines()) {
        n += matches(line, type, text) ? 1 : 0;
    }
    return n;
}

} // namespace kxtest
