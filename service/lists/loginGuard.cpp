// The login guard. Any network thread and the main thread, under the guard's own lock (the log
// queue's lock is taken inside it).
#include "service/lists/loginGuard.h"

#include "foundation/logFloodLimiter.h"
#include "foundation/stringUtil.h"
#include "service/runner/serviceClock.h"

#include <algorithm>
#include <limits>

// Returns null when the address has no entry and create is false, or when the table stays full
// after clearing. The caller holds m_lock.
loginGuard::address_t* loginGuard::entryFor(const uniString::utf8& address, time_t now,
                                            bool create) {
    const std::string key = address.hideAsString();
    auto found = m_addresses.find(key);
    if (found != m_addresses.end()) {
        // An expired window restarts only the failure count; waiting attempts and unlogged
        // failures carry over.
        if (now - found->second.windowStart >= windowSeconds) {
            found->second.windowStart = now;
            found->second.failures = 0;
        }
        return &found->second;
    }
    if (!create) {
        return nullptr;
    }
    if (m_addresses.size() >= maxAddresses) {
        // Room is made from addresses that have nothing left to count.
        for (auto at = m_addresses.begin(); at != m_addresses.end();) {
            const address_t& old = at->second;
            // An entry with waiting attempts must stay for doneWaiting to find, and one with
            // unlogged failures until its line is written.
            if (old.waiting == 0 && old.unlogged == 0 && now - old.windowStart >= windowSeconds) {
                at = m_addresses.erase(at);
            } else {
                ++at;
            }
        }
        if (m_addresses.size() >= maxAddresses) {
            return nullptr;
        }
    }
    address_t& fresh = m_addresses[key];
    fresh.windowStart = now;
    return &fresh;
}

// A count of 3 with the kind "source login" reads "3 failed source logins from ADDRESS"; a zero
// count writes nothing.
void loginGuard::logSecond(const std::string& address, address_t& entry) {
    if (entry.unlogged != 0) {
        logWarningLimited("Failed logins",
                          std::string(m_tag) + " " + stringUtil::tos(entry.unlogged) + " failed " +
                              m_kind + (entry.unlogged == 1 ? "" : "s") + " from " + address);
    }
    entry.unlogged = 0;
}

// Looks up without creating, so an address that has not failed takes no room in the table.
loginGuard::verdict_t loginGuard::admit(const uniString::utf8& address, time_t now) {
    stackLock guard(m_lock);
    verdict_t verdict;
    address_t* const entry = entryFor(address, now, false);
    if (!entry || entry->failures < failuresBeforeDelay) {
        return verdict;
    }
    // A refused attempt is not added to waiting, so it has no doneWaiting to match.
    if (entry->waiting >= maxWaitingAttempts) {
        verdict.refuse = true;
        return verdict;
    }
    // The delay is 1 second when failures reaches failuresBeforeDelay and grows by 1 with each
    // further failure, up to maxDelaySeconds.
    verdict.delaySeconds = std::min<long>(
        maxDelaySeconds, 1 + static_cast<long>(entry->failures - failuresBeforeDelay));
    // Each delayed attempt needs one doneWaiting call afterwards; without it the count stays up
    // and later attempts end in refusal.
    ++entry->waiting;
    return verdict;
}

void loginGuard::doneWaiting(const uniString::utf8& address) {
    stackLock guard(m_lock);
    auto found = m_addresses.find(address.hideAsString());
    // The test for a positive count keeps an unmatched call from taking it below zero.
    if (found != m_addresses.end() && found->second.waiting > 0) {
        --found->second.waiting;
    }
}

void loginGuard::failed(const uniString::utf8& address, time_t now) {
    stackLock guard(m_lock);
    address_t* entry = entryFor(address, now, true);
    const std::string name = entry ? address.hideAsString() : std::string("further addresses");
    // Without room in the table the failure is still counted and logged, under one shared name.
    if (!entry) {
        entry = &m_further;
    }
    // The earlier second's failures are logged before this one is counted: three in second 100 and
    // one in 101 log 3 and leave 1 pending.
    if (entry->second != now) {
        logSecond(name, *entry);
        entry->second = now;
    }
    ++entry->failures;
    ++entry->unlogged;
}

void loginGuard::succeeded(const uniString::utf8& address) {
    stackLock guard(m_lock);
    auto found = m_addresses.find(address.hideAsString());
    if (found != m_addresses.end()) {
        // Only the count that leads to delays is cleared; failures not yet logged are still
        // reported, and waiting attempts still end through doneWaiting.
        found->second.failures = 0;
    }
}

// Logs counts whose second is over without waiting for another failure from that address. Entries
// stay, as their failures still count within the window.
void loginGuard::flush(time_t now) {
    stackLock guard(m_lock);
    for (auto& entry : m_addresses) {
        if (entry.second.second < now) {
            logSecond(entry.first, entry.second);
        }
    }
    if (m_further.second < now) {
        logSecond("further addresses", m_further);
    }
}

void loginGuard::clearForTesting() {
    stackLock guard(m_lock);
    m_addresses.clear();
    m_further = address_t();
}

loginGuard& processAdminLoginGuard() {
    static loginGuard guard("admin login");
    return guard;
}

// Separate from the admin guard, so failures of one kind of login never delay the other.
loginGuard& processSourceLoginGuard() {
    static loginGuard guard("source login", "[SRC]");
    return guard;
}

void flushLoginGuards(bool final) {
    // The largest time puts every entry's second in the past, so pending counts of the current
    // second are logged too.
    const time_t now = final ? std::numeric_limits<time_t>::max() : serviceNow();
    processAdminLoginGuard().flush(now);
    processSourceLoginGuard().flush(now);
}
