// w3cSpanLimiter: keeps an upstream that changes its title many times a second from filling the
// W3C log. Every title change ends a span of each listener of the stream, and each span ends in
// a line; a stream writes at most spanLinesPerSecond such lines a second, and the spans whose
// lines are left out go on (the listener's next line counts their bytes and time). Once that
// second is over one "#Remark" line says, per stream, how many span lines were left out. A
// listener's last line, when it leaves, is no span line and is not counted here.
//
// The process-wide limiter behind processW3CSpanLimiter is used from every network thread; its
// lock is taken around its table and the posting of a remark (the W3C log's lock is taken
// inside it). flushListenerLogLines flushes it too.
#pragma once

#include "foundation/threading.h"

#include <ctime>
#include <map>

class w3cSpanLimiter {
public:
    // Span lines a second a stream writes: its title changes, a few at once, reach the log.
    static constexpr unsigned spanLinesPerSecond = 5;

    // Counts a span line of the stream at now: true when it is written, false when it is left
    // out (and counted for the stream's remark).
    bool countSpan(unsigned long streamID, time_t now);
    // Writes the remarks of every stream whose second is over (all when now is later than every
    // second), and forgets those streams.
    void flush(time_t now);
    // Forgets every count without writing it.
    void clearForTesting();

private:
    struct stream_t {
        time_t second = 0;
        unsigned long spans = 0;
        unsigned long leftOut = 0;
    };

    void startSecond(unsigned long streamID, stream_t& entry, time_t now);

    ZELT_namespace::mutex m_lock;
    std::map<unsigned long, stream_t> m_streams;
};

// The process's limiter.
w3cSpanLimiter& processW3CSpanLimiter();
