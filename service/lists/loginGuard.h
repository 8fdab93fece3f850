// loginGuard: slows an address that keeps guessing a password, and says in the log who guessed.
// Every failed login of an address (a credential offered that matched nothing good enough)
// counts against it for a minute. From the failuresBeforeDelay-th failure of a minute on, each
// further attempt of that address is answered only after a delay that grows by a second with
// each failure, up to maxDelaySeconds; the waiting attempt holds its connection only, no
// thread (its state machine asks to be stepped again when the delay is over). An address may
// have at most maxWaitingAttempts waiting at once: a further one is refused at once without
// its credential being looked at, so that parallel connections guess no faster. A success
// forgets the address's failures.
//
// Once a second the failures of each address in the second that ended are logged as one line,
// "[ADMIN] N failed admin logins from ADDRESS" (the guard's own tag and kind), through the flood
// limiter.
//
// One guard a kind of login (processAdminLoginGuard for the administration,
// processSourceLoginGuard for the encoders' source passwords); any network
// thread and the main thread, under the guard's own lock.
#pragma once

#include "foundation/threading.h"
#include "foundation/uniString.h"

#include <ctime>
#include <map>
#include <string>

class loginGuard {
public:
    static constexpr unsigned failuresBeforeDelay = 10;
    static constexpr long windowSeconds = 60;
    static constexpr long maxDelaySeconds = 4;
    static constexpr unsigned maxWaitingAttempts = 4;
    // Addresses followed at once; beyond them a new address is not followed (its failures are
    // still logged, under "further addresses").
    static constexpr size_t maxAddresses = 4096;

    // kind: what the lines call a login, e.g. "admin login"; tag: what the lines begin with.
    explicit loginGuard(const char* kind, const char* tag = "[ADMIN]") : m_kind(kind), m_tag(tag) {}

    // What an attempt of the address at now must do before its credential is checked.
    struct verdict_t {
        long delaySeconds = 0; // wait this long first (a waiting attempt, counted until done)
        bool refuse = false;   // too many attempts wait already: refuse without checking
    };
    verdict_t admit(const uniString::utf8& address, time_t now);
    // A waiting attempt of the address is over (its delay passed), whatever its outcome.
    void doneWaiting(const uniString::utf8& address);
    // The outcome of a checked attempt.
    void failed(const uniString::utf8& address, time_t now);
    void succeeded(const uniString::utf8& address);
    // Logs the failures of the seconds that are over (all when now is later than every second).
    void flush(time_t now);
    void clearForTesting();

private:
    struct address_t {
        time_t windowStart = 0; // the minute the failures count in
        unsigned failures = 0;  // in that minute
        unsigned waiting = 0;   // attempts waiting now
        time_t second = 0;      // the second of the failures not yet logged
        unsigned long unlogged = 0;
    };

    address_t* entryFor(const uniString::utf8& address, time_t now, bool create);
    void logSecond(const std::string& address, address_t& entry);

    const char* const m_kind;
    const char* const m_tag;
    ZELT_namespace::mutex m_lock;
    std::map<std::string, address_t> m_addresses;
    address_t m_further;
};

// The administration's guard ("admin login").
loginGuard& processAdminLoginGuard();
// The source passwords' guard, the v1 and the Quillon 2 source's ("[SRC] N failed source
// logins from ADDRESS").
loginGuard& processSourceLoginGuard();
// Logs what every guard has to say of the seconds that are over; the main loop calls it every
// second and the shutdown once more with final set.
void flushLoginGuards(bool final = false);
