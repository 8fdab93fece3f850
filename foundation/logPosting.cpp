// The installed log sink and the posting entry points. Any thread.
#include "foundation/logPosting.h"

#include <atomic>

namespace {
std::atomic<logSink_t> installedSink{nullptr};
} // namespace

void setLogSink(logSink_t sink) {
    installedSink = sink;
}

void postLogMessage(const ZELT_logger::message& record) {
    // The pointer is read once, so the null test and the call see the same sink even when
    // setLogSink swaps it in between. A replaced sink may therefore still be called briefly and
    // must stay callable.
    logSink_t const sink = installedSink.load();
    if (sink) {
        sink(record);
    }
}

// No debug option is checked here.
void logDebug(const uniString::utf8& text) {
    postLogMessage(ZELT_logger::message::makeDebug(text));
}

void logInfo(const uniString::utf8& text) {
    postLogMessage(ZELT_logger::message::makeInfo(text));
}

void logWarning(const uniString::utf8& text) {
    postLogMessage(ZELT_logger::message::makeWarning(text));
}

void logError(const uniString::utf8& text) {
    postLogMessage(ZELT_logger::message::makeError(text));
}
