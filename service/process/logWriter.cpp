// The log writer pointer and the sink that posts to it. Any thread posts; the main thread alone
// changes the pointer (service frame).
#include "service/process/logWriter.h"

std::atomic<logWriter_t*> logWriter{nullptr};

void postToLogWriter(const ZELT_logger::message& record) {
    logWriter_t* writer = logWriter.load();
    if (writer) {
        writer->postMessage(record);
    }
}
