// The process's single log writer. The service frame alone creates, starts, stops and deletes
// the writer, on the main thread, while no other thread of the server runs, and installs
// postToLogWriter as the log sink of foundation/logPosting.h; any thread posts records
// (thread-safe queue).
#pragma once

#include "foundation/logPosting.h"
#include "foundation/logger.h"

#include <atomic>

typedef ZELT_logger::logger<ZELT_logger::message, ZELT_logger::logger_element<ZELT_logger::message>>
    logger_t;
typedef messageThread<logger_t, ZELT_logger::message> logWriter_t;

// The running writer, null while none runs.
extern std::atomic<logWriter_t*> logWriter;

// The log sink: posts the record to the running writer; without a writer it is dropped.
void postToLogWriter(const ZELT_logger::message& record);
