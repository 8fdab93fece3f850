// listenerLogLimiter: keeps a peer that connects as a listener and leaves again, thousands of
// times a second, from filling the log and the W3C log with its lines. Every listener
// connection counts against its address: the first connectionsPerSecond of one address in one
// second write their lines as always; the lines of further ones (accepted, refused, closed,
// W3C) are left out while the connection is younger than quietSeconds, and counted. Once that
// second is over one line in the log and one remark in the W3C log say, per address, how many
// were left out. A listener that stays longer writes its lines as any other, so that even a
// busy shared address keeps the record of those who really listened.
//
// On top of that, all addresses together write the lines of at most overallPerSecond
// connections a second (by default overallConnectionsPerSecond): many addresses that each stay
// within their own allowance cannot fill the log either. A connection beyond the overall budget
// is quiet the same way, and its left-out lines are summarised once a second for "all addresses".
//
// The process-wide limiter behind the entry points below is used from every network thread;
// its lock is taken around its table and the posting of a summary (the log queue's and the W3C
// log's locks are taken inside it). A listener calls it when it connects and for each of its
// lines, never on its streaming path.
#pragma once

#include "foundation/threading.h"
#include "foundation/uniString.h"

#include <array>
#include <cstddef>
#include <ctime>

class listenerLogLimiter {
public:
    // Listener connections of one address a second whose lines are all written: more than a
    // household or an office starts in one second, too few to fill a disk.
    static constexpr unsigned connectionsPerSecond = 5;
    // A connection beyond them is quiet for this long: a connect-and-leave loop is long gone.
    static constexpr long quietSeconds = 10;
    // Addresses followed at once; further ones share one entry.
    static constexpr size_t maxAddresses = 64;
    // Listener connections a second, of all addresses together, whose lines are all written:
    // their three lines or so keep the log to a few KB a second.
    static constexpr unsigned overallConnectionsPerSecond = 10;
    // Addresses a second's summaries name one by one; those of further addresses are counted
    // in the one summary of "further addresses".
    static constexpr unsigned maxAddressSummariesPerSecond = 4;

    enum class line_t { log, w3c };
    // Whether a connection's lines are written: in full, or left out (quiet) because its
    // address exceeded its allowance or all addresses together exceeded the overall budget.
    enum class quiet_t { no, address, overall };

    explicit listenerLogLimiter(unsigned overallPerSecond = overallConnectionsPerSecond)
        : m_overallPerSecond(overallPerSecond) {}

    // Counts a listener connection from address at now: quiet_t::no when it is one of the first
    // connectionsPerSecond of its address in that second and within the overall budget.
    quiet_t countConnection(const uniString::utf8& address, time_t now);
    // A line of a quiet connection of address, left out at now; quiet says why (not no).
    void leaveOut(const uniString::utf8& address, quiet_t quiet, line_t line, time_t now);
    // Writes the summaries of every address whose second is over (all when now is later than
    // every second).
    void flush(time_t now);
    // Forgets every address and count, without writing them (a test starts clean).
    void clearForTesting();

private:
    struct address_t {
        uniString::utf8 address; // empty: the entry is free
        time_t second = 0;       // the second the counts belong to
        unsigned long connections = 0;
        unsigned long leftOutLog = 0;
        unsigned long leftOutW3C = 0;
    };

    address_t& entryFor(const uniString::utf8& address, time_t now);
    address_t& entryFor(const uniString::utf8& address, quiet_t quiet, time_t now);
    // Writes the summary of the entry's second when it left out lines, and starts second now.
    void startSecond(address_t& entry, time_t now);

    ZELT_namespace::mutex m_lock;
    std::array<address_t, maxAddresses> m_addresses;
    address_t m_further; // every address beyond the table
    const unsigned m_overallPerSecond;
    address_t m_overall;               // every address, for the overall budget
    unsigned long m_overallInFull = 0; // connections of m_overall's second written in full
    time_t m_summarySecond = 0;        // the second whose address summaries are being written
    unsigned m_summariesInSecond = 0;
};

// The process's limiter.
listenerLogLimiter& processListenerLogLimiter();
// Writes the summaries whose second is over (this limiter's and the W3C span limiter's); the
// main loop calls it every second and the
// shutdown once more, with final set, before the W3C log closes.
void flushListenerLogLines(bool final = false);
