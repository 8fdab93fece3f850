// clientProtocol: the second base of the listener classes. The statistics know a listener by
// the address of this part and tell it to leave by setting its kick flag; the listener tests
// the flag at its next time slice on its own network thread, which the kick wakes. Any thread
// may kick.
#pragma once

#include "service/runner/runnable.h"

#include <atomic>

class clientProtocol {
public:
    clientProtocol() = default;
    clientProtocol(const clientProtocol&) = delete;
    clientProtocol& operator=(const clientProtocol&) = delete;
    virtual ~clientProtocol() = default;

    // Asks the listener to end its connection at its next time slice, and wakes it so that the
    // slice comes soon: a listener asleep on a silent stream would otherwise wait for its own
    // time-out. The caller makes sure the listener still exists (the statistics lock does: a
    // listener leaves the statistics before it is destroyed).
    void kickNextRound() {
        kickFlag = true;
        if (runnable* self = dynamic_cast<runnable*>(this)) {
            self->wakeUp();
        }
    }

protected:
    std::atomic<bool> kickFlag{false};
};
