// trigger: what one step of a framework state machine hands back to whoever slices it (a runner,
// or a listener slicing its connections): whether the machine is finished, whether it wants
// another step at once, which sockets it waits on, and how long it may wait at most for them.
// Travels by value; pure.
#pragma once

#include <vector>

class trigger {
public:
    // The machine is done; it is dropped after the current pass.
    bool finished = false;
    // The machine wants another step at once, without waiting on any socket.
    bool runAgain = false;
    std::vector<int> readSockets;
    std::vector<int> writeSockets;
    // Milliseconds after which the machine wants a step even when none of its sockets is ready
    // (a time-out of its own runs out then); 0 means no limit.
    unsigned long wakeAfterMs = 0;
    // Descriptors the machine opened anew since its previous step (a re-made listening socket).
    // A new socket often gets the number of the closed one it replaces, which left the wait set
    // when it was closed; whoever waits for the machine registers these numbers again.
    std::vector<int> renewedSockets;

    // Keeps the earlier of the current limit and ms (0 is no limit).
    void wakeAfterAtMost(unsigned long ms) {
        if (ms != 0 && (wakeAfterMs == 0 || ms < wakeAfterMs))
            wakeAfterMs = ms;
    }
    // Adds another machine's sockets and limit to this one's, for one common wait.
    void merge(trigger const& other) {
        readSockets.insert(readSockets.end(), other.readSockets.begin(), other.readSockets.end());
        writeSockets.insert(writeSockets.end(), other.writeSockets.begin(),
                            other.writeSockets.end());
        wakeAfterAtMost(other.wakeAfterMs);
    }
};
