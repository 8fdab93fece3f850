// listenerLimits: a listener's configured limits for its stream, as last read: its listening
// time (0: none) and the seconds without a sent byte before it is dropped. The configuration's
// getters lock and a listener's states run on every pass of its network thread, so the limits
// are read at most once a second, and the listeners of a stream stepped in one pass of a network
// thread share one read. Part of one listener object; its network thread only.
#pragma once

#include <ctime>

class listenerLimits {
public:
    explicit listenerLimits(time_t connectTime_) : connectTime(connectTime_) {}

    // Reads the stream's limits when the second has turned since the last read.
    void refresh(unsigned long streamID, time_t now);
    // Reads them now (the listener has just learnt its stream).
    void reread(unsigned long streamID, time_t now);

    bool listeningTimeOver(time_t now) const {
        return listenerSeconds != 0 && now - connectTime > listenerSeconds;
    }
    long sendLimit() const { return sendSeconds; }

private:
    void read(unsigned long streamID);

    time_t connectTime;
    time_t readAt = -1;
    time_t listenerSeconds = 0;
    long sendSeconds = 30;
};
