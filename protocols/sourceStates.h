// sourceStates: the part of the feeder shell that is typed for the feeder class, so that the
// shell's time slice runs the feeder's own member-function-pointer state: the guard (a dead
// stream ends the feeder), then the state; a state that throws runs the failure hook before the
// exception goes on to the network thread, which logs its text once. A feeder class derives from
// sourceStates<itself>. It also holds the state in which a login waits for its turn with the
// source-login guard.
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

    // Runs judge (the state that judges the password) once the source-login guard lets the
    // attempt of the peer at address be judged: at once, or after the address's wait, spent in
    // state_WaitForLoginTurn on a time-out alone (no socket event, no thread held). refused runs
    // instead when the guard refuses the attempt unjudged.
    timeSliceResult judgeLoginInTurn(const uniString::utf8& address, state_t judge,
                                     state_t refused) {
        Feeder* const feeder = static_cast<Feeder*>(this);
        switch (askLoginGuard(address)) {
        case loginTurn::refused:
            return (feeder->*refused)();
        case loginTurn::wait:
            loginJudge = judge;
            state = &sourceStates::state_WaitForLoginTurn;
            return state_WaitForLoginTurn();
        case loginTurn::now:
            break;
        }
        return (feeder->*judge)();
    }

    state_t state;

private:
    timeSliceResult state_WaitForLoginTurn() {
        const long left = loginWaitLeft();
        if (left > 0) {
            timeSliceResult result;
            result.timeout = {static_cast<time_t>(left), 0};
            return result;
        }
        state = loginJudge;
        return (static_cast<Feeder*>(this)->*loginJudge)();
    }

    state_t loginJudge = nullptr;
};
