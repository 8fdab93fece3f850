// The entry points every component logs through, and the sink that takes their records. The
// service frame installs its log writer as the sink at start-up and removes it when the writer
// stops; without a sink records are dropped. Any thread posts; the sink is swapped atomically.
#pragma once

#include "foundation/logMessage.h"
#include "foundation/uniString.h"

// Takes one record; must be safe to call from any thread.
typedef void (*logSink_t)(const ZELT_logger::message& record);

// Installs the sink (null removes it).
void setLogSink(logSink_t sink);

// Hands the record to the installed sink; without one the record is dropped.
void postLogMessage(const ZELT_logger::message& record);

// The four record types; a debug line is posted only when the caller's debug option is on.
void logDebug(const uniString::utf8& text);
void logInfo(const uniString::utf8& text);
void logWarning(const uniString::utf8& text);
void logError(const uniString::utf8& text);
