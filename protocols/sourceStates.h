// sourceStates: the part of the feeder shell that is typed for the feeder class, so that the
// shell's time slice runs the feeder's own member-function-pointer state: the guard (a dead
// stream ends the feeder), then the state; a state that throws runs the failure hook before the
// exception goes on to the network thread, which logs its text once. A feeder class derives from
// sourceStates<itself>.
//
// Runs on the feeder's network thread, as the rest of the shell (sourceSession).
#pragma once

#include "protocols/sourceSession.h"

#include <exception>

template <typename Feeder> class sourceStates : public sourceSession {
protected:
    typedef timeSliceResult (Feeder::*state_t)();

    sourceStates(int socket, const uniString::utf8& logPrefix, const sourceKind_t& kind,
                 uint32_t streamID, state_t first, serviceSteadyTime start = serviceSteadyNow())
        : sourceSession(socket, logPrefix, kind, streamID, start), state(first) {}

    timeSliceResult timeSlice() override {
        if (stream && stream->isDead()) {
            return finished();
        }
        try {
            return (static_cast<Feeder*>(this)->*state)();
        } catch (const std::exception&) {
            failed();
            throw;
        }
    }

    state_t state;
};
