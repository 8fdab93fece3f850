// The listener line limiter and its entry points. Any network thread and the main thread, under
// the limiter's own lock.
#include "service/lists/listenerLogLimiter.h"

#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "service/lists/w3cLog.h"
#include "service/lists/w3cSpanLimiter.h"
#include "service/runner/serviceClock.h"

#include <limits>
#include <string>

namespace {

// The connections are those of the second the count belongs to; a closing line can come a
// second or more after its connection, when the address may have made none.
uniString::utf8 leftOutText(unsigned long lines, const uniString::utf8& from,
                            unsigned long connections) {
    // Three left-out lines and seven connections give "Left out 3 lines of listeners from ADDRESS
    // in 1 second (7 connections)".
    return "Left out " + stringUtil::tos(lines) + (lines == 1 ? " line" : " lines") +
           " of listeners from " + from + " in 1 second" +
           (connections == 0 ? std::string()
                             : " (" + stringUtil::tos(connections) + " connections)");
}

} // namespace

// Finds the address's entry or claims a reusable one. The caller holds m_lock, and the returned
// reference is good only under it.
listenerLogLimiter::address_t& listenerLogLimiter::entryFor(const uniString::utf8& address,
                                                            time_t now) {
    address_t* freeEntry = nullptr;
    for (address_t& entry : m_addresses) {
        if (!entry.address.empty() && entry.address == address) {
            return entry;
        }
        // An entry whose second is over and whose summary is written holds nothing of worth.
        const bool reusable =
            entry.address.empty() ||
            (entry.second < now && entry.leftOutLog == 0 && entry.leftOutW3C == 0);
        // Only the first reusable entry is remembered and the scan goes on, because the address
        // itself may still sit further down the table.
        if (!freeEntry && reusable) {
            freeEntry = &entry;
        }
    }
    // An empty address marks a free entry, so it can't be stored as a key; it shares m_further
    // with the addresses that found the table full.
    if (!freeEntry || address.empty()) {
        return m_further;
    }
    *freeEntry = address_t();
    freeEntry->address = address;
    freeEntry->second = now;
    return *freeEntry;
}

// The entry returned here always has counts that belong to now: a change of second first writes
// the old summary and zeroes them.
listenerLogLimiter::address_t& listenerLogLimiter::entryFor(const uniString::utf8& address,
                                                            quiet_t quiet, time_t now) {
    if (quiet == quiet_t::overall) {
        if (m_overall.second != now) {
            startSecond(m_overall, now);
        }
        return m_overall;
    }
    address_t& entry = entryFor(address, now);
    if (entry.second != now) {
        startSecond(entry, now);
    }
    return entry;
}

// Besides opening a second, this is how flush writes a summary: it passes the entry's own second,
// so only the counts change.
void listenerLogLimiter::startSecond(address_t& entry, time_t now) {
    const bool ownAddress = &entry != &m_further && &entry != &m_overall;
    // m_further and m_overall skip this folding, so the nested call for m_further below can't
    // recurse again.
    if (ownAddress && (entry.leftOutLog != 0 || entry.leftOutW3C != 0)) {
        // A second's summaries name a few addresses; the rest are counted with the further ones.
        if (m_summarySecond != entry.second) {
            m_summarySecond = entry.second;
            m_summariesInSecond = 0;
        }
        // With a limit of 4, the fifth address with left-out lines in the same second is folded
        // into m_further and gets no summary of its own.
        if (++m_summariesInSecond > maxAddressSummariesPerSecond) {
            // m_further must stand at the entry's second before the counts are added, or two
            // seconds would be mixed in one summary.
            if (m_further.second != entry.second) {
                startSecond(m_further, entry.second);
            }
            m_further.connections += entry.connections;
            m_further.leftOutLog += entry.leftOutLog;
            m_further.leftOutW3C += entry.leftOutW3C;
            // Zeroed so that the block below doesn't report the same lines a second time.
            entry.leftOutLog = 0;
            entry.leftOutW3C = 0;
        }
    }
    if (entry.leftOutLog != 0 || entry.leftOutW3C != 0) {
        const uniString::utf8 from = &entry == &m_further   ? uniString::utf8("further addresses")
                                     : &entry == &m_overall ? uniString::utf8("all addresses")
                                                            : entry.address;
        if (entry.leftOutLog != 0) {
            logInfo("[LOG] " + leftOutText(entry.leftOutLog, from, entry.connections));
        }
        if (entry.leftOutW3C != 0) {
            w3cLog::remark(leftOutText(entry.leftOutW3C, from, entry.connections));
        }
    }
    entry.second = now;
    entry.connections = 0;
    entry.leftOutLog = 0;
    entry.leftOutW3C = 0;
    if (&entry == &m_overall) {
        m_overallInFull = 0;
    }
}

// The sixth connection of an address in a second returns before m_overallInFull is touched, so one
// noisy address doesn't use up the shared budget.
listenerLogLimiter::quiet_t listenerLogLimiter::countConnection(const uniString::utf8& address,
                                                                time_t now) {
    stackLock guard(m_lock);
    address_t& entry = entryFor(address, quiet_t::address, now);
    // Fetched before the budget test below, because a new second resets m_overallInFull here.
    address_t& overall = entryFor(address, quiet_t::overall, now);
    ++overall.connections;
    if (++entry.connections > connectionsPerSecond) {
        return quiet_t::address;
    }
    // With a budget of 10, two addresses with five connections each use it up, and the first
    // connection of a third one gets quiet_t::overall.
    return ++m_overallInFull <= m_overallPerSecond ? quiet_t::no : quiet_t::overall;
}

// The line counts in the second it was left out, not that of its connection; quiet picks the
// address's entry or m_overall.
void listenerLogLimiter::leaveOut(const uniString::utf8& address, quiet_t quiet, line_t line,
                                  time_t now) {
    stackLock guard(m_lock);
    address_t& entry = entryFor(address, quiet, now);
    ++(line == line_t::log ? entry.leftOutLog : entry.leftOutW3C);
}

void listenerLogLimiter::flush(time_t now) {
    stackLock guard(m_lock);
    for (address_t& entry : m_addresses) {
        if (!entry.address.empty() && entry.second < now) {
            // Keeping the old second while clearing the counts makes the entry reusable for
            // another address.
            startSecond(entry, entry.second);
        }
    }
    // Comes after the table, since the loop above may have folded counts into m_further that
    // should go out in this flush.
    if (m_further.second < now) {
        startSecond(m_further, m_further.second);
    }
    if (m_overall.second < now) {
        startSecond(m_overall, m_overall.second);
    }
}

void listenerLogLimiter::clearForTesting() {
    stackLock guard(m_lock);
    m_addresses.fill(address_t());
    m_further = address_t();
    m_overall = address_t();
    m_overallInFull = 0;
}

listenerLogLimiter& processListenerLogLimiter() {
    static listenerLogLimiter limiter;
    return limiter;
}

void flushListenerLogLines(bool final) {
    // The largest time makes even the current second count as over, so nothing counted so far
    // stays unwritten at the end.
    const time_t now = final ? std::numeric_limits<time_t>::max() : serviceNow();
    processListenerLogLimiter().flush(now);
    processW3CSpanLimiter().flush(now);
}
