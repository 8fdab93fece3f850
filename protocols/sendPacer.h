// sendPacer: keeps a sender to a byte rate. It counts the bytes sent since it started and allows
// what the rate gives for the time since then, plus a short head start so that the first run
// goes out at once. The v1 listener paces the backup file with it, which would otherwise go out
// as fast as the socket takes it. A plain value, used by its owner's thread only; time is passed
// in, so it is pure.
#pragma once

#include <chrono>
#include <cstdint>

class sendPacer {
public:
    typedef std::chrono::steady_clock clock;

    // The head start: this much of the rate may go before any time has passed.
    static constexpr std::chrono::milliseconds headStart{250};
    // A paced sender waits until at least this much of the rate may go, so that it does not
    // wake and send for every few bytes.
    static constexpr std::chrono::milliseconds smallestRun{50};

    void start(uint32_t bytesPerSecond, clock::time_point now);
    // The bytes that may go now.
    uint64_t allowance(clock::time_point now) const;
    void sent(uint64_t bytes) { m_sent += bytes; }
    // Whether a run is due: the allowance holds a smallest run (or wanted, when less).
    bool due(uint64_t wanted, clock::time_point now) const;
    // How long until a run is due, at least one millisecond.
    std::chrono::microseconds untilDue(uint64_t wanted, clock::time_point now) const;

private:
    uint64_t smallestRunBytes(uint64_t wanted) const;

    uint32_t m_rate = 1;
    clock::time_point m_start{};
    uint64_t m_sent = 0;
};
