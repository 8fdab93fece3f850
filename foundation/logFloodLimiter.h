// logFloodLimiter: keeps the log lines that any peer can cause just by connecting (resets,
// broken pipes, time-outs, refused logins and access refusals) or by sending what it likes
// (malformed documents, unknown messages) from filling the disk. Lines are grouped into kinds by
// their fixed text (kindOf, or a kind the caller names); of each kind at most linesPerSecond
// lines are written in any one second, the others are only counted, and once that second is over
// one line says how many of that kind were left out. Long lines (those that quote a long peer
// text, peerText.h) also share one allowance of bytes a second across all kinds, so that a peer
// sending long texts flat out adds a few kilobytes a second however many kinds of line it
// provokes.
//
// The process-wide limiter behind the entry points below is used from every thread; its lock is
// taken only around its own table and the posting (the log queue's lock, the innermost of the
// process, is taken inside it). Not for a hot path: it is meant for failures and refusals.
#pragma once

#include "foundation/logMessage.h"
#include "foundation/threading.h"
#include "foundation/uniString.h"

#include <array>
#include <cstddef>
#include <ctime>

class logFloodLimiter {
public:
    // Lines of one kind written in one second: enough to see what happens, far too few to fill
    // a disk.
    static constexpr unsigned linesPerSecond = 5;
    // A line longer than this is a long one: it quotes a long peer text.
    static constexpr size_t longLineBytes = 512;
    // Bytes of long lines written in one second, all kinds together, beyond the second's first
    // long line (which always goes out): one or two lines that quote a long document.
    static constexpr size_t longBytesPerSecond = 8192;
    // Kinds followed at once; a line of a further kind shares one overflow entry.
    static constexpr size_t maxKinds = 64;
    // The longest kind text kept (and quoted in the left-out line).
    static constexpr size_t maxKindBytes = 80;

    // The kind of a line: its text without a leading connection prefix (a bracketed address
    // such as "[SRC 10.0.0.1:4000 sid=1]" or "[10.0.0.1]"; a component tag such as "[MAIN]"
    // stays), up to the first "[" or "(" that begins a quoted or variable part, at most
    // maxKindBytes bytes, control bytes shown as "?", trailing blanks removed.
    static uniString::utf8 kindOf(const uniString::utf8& text);

    // Posts the record of the type and text unless its kind already had its lines in the second
    // now; a left-out count of an earlier second of the kind is written first.
    void post(ZELT_logger::message::message_t type, const uniString::utf8& text, time_t now);
    // As post, with the kind given: for a line whose numbers or quoted peer text come before
    // any bracket, so that they would make kinds of their own.
    void post(ZELT_logger::message::message_t type, const uniString::utf8& kind,
              const uniString::utf8& text, time_t now);
    // Writes the left-out line of every kind whose second is over (every one when now is
    // later than all of them), and forgets kinds that have been quiet for a while.
    void flush(time_t now);
    // Forgets every kind and count, without writing them: a test starts on a clean limiter, so
    // that the lines it waits for are not left out for what earlier tests of its process logged.
    void clearForTesting();

private:
    struct kind_t {
        uniString::utf8 text; // empty: the entry is free
        ZELT_logger::message::message_t type = ZELT_logger::message::typeInfo;
        time_t second = 0;   // the second the passed count belongs to
        unsigned passed = 0; // lines written in that second
        unsigned long leftOut = 0;
        time_t leftOutSince = 0; // the second of the first line left out
    };

    kind_t& entryFor(const uniString::utf8& kind, time_t now);
    void writeLeftOut(kind_t& entry, time_t now);

    ZELT_namespace::mutex m_lock;
    std::array<kind_t, maxKinds> m_kinds;
    kind_t m_overflow;
    time_t m_longSecond = 0; // the second the long bytes belong to
    size_t m_longBytes = 0;
};

// The process's limiter, used by the entry points below.
logFloodLimiter& processLogFloodLimiter();

// As logInfo, logWarning and logError of logPosting.h, for lines any peer can cause.
void logInfoLimited(const uniString::utf8& text);
void logWarningLimited(const uniString::utf8& text);
void logErrorLimited(const uniString::utf8& text);
// The same with the kind named: a fixed text (a literal), for lines that quote a peer's text or
// carry numbers before any bracket.
void logInfoLimited(const char* kind, const uniString::utf8& text);
void logWarningLimited(const char* kind, const uniString::utf8& text);
void logErrorLimited(const char* kind, const uniString::utf8& text);
// Writes the left-out counts whose second is over; the main loop calls it every second and
// the service once more, with final set, before the log writer stops.
void flushLimitedLogLines(bool final = false);
