// The process's single log writer and the entry points every component logs through.
// The service frame alone creates, starts, stops and deletes the writer, on the main thread,
// while no other thread of the server runs; any thread posts records (thread-safe queue).
#pragma once

#include "foundation/logger.h"
#include "foundation/uniString.h"

#include <atomic>

typedef ZELT_logger::logger<ZELT_logger::message, ZELT_logger::logger_element<ZELT_logger::message>>
    logger_t;
typedef messageThread<logger_t, ZELT_logger::message> logWriter_t;

// The running writer, null while none runs.
extern std::atomic<logWriter_t*> logWriter;

// Posts the record to the running writer; without a writer the record is dropped.
void postLogMessage(const ZELT_logger::message& record);

// The four record types; a debug line is posted only when the caller's debug option is on.
void logDebug(const uniString::utf8& text);
void logInfo(const uniString::utf8& text);
void logWarning(const uniString::utf8& text);
void logError(const uniString::utf8& text);
