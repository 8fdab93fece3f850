// clientProtocol: the second base of the listener classes. The statistics know a listener by
// the address of this part and tell it to leave by setting its kick flag; the listener tests
// the flag at its next time slice on its own network thread. Any thread may set the flag.
#pragma once

#include <atomic>

class clientProtocol {
public:
    clientProtocol() = default;
    clientProtocol(const clientProtocol&) = delete;
    clientProtocol& operator=(const clientProtocol&) = delete;
    virtual ~clientProtocol() = default;

    // Asks the listener to end its connection at its next time slice.
    void kickNextRound() { kickFlag = true; }

protected:
    std::atomic<bool> kickFlag{false};
};
