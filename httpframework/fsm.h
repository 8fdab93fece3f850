// fsm<X, trigger>: adds to a machine class X its current state, a pointer to a member function
// of X, with the call that runs it and the transition that moves it. A state of X moves the
// machine by calling trans() on the fsm it is part of (X reaches it through a static_cast of
// itself: every X is built as part of an fsm, its constructors being protected).
//
// X provides: a nested message_t with the factories exitStateMessage() and enterStateMessage(),
// the states startState (the initial one) and errorState, and stateFailed(text), which records
// the text of a failure that escaped a state. Such a failure (an exception from an enter action,
// or one that a state's own handler missed) moves the machine to errorState instead of leaving
// the runner's thread. Stepped by one thread at a time, the runner's; takes no lock.
#pragma once

#include <exception>
#include <string>
#include <utility>

template <typename X, typename T> class fsm : public X {
public:
    typedef T (X::*state_t)(typename X::message_t const&);

    template <typename... A>
    explicit fsm(A&&... args) : X(std::forward<A>(args)...), m_state(&X::startState) {}

    // Runs the current state with the message and returns its trigger.
    T operator()(typename X::message_t const& m) noexcept {
        try {
            return (this->*m_state)(m);
        } catch (std::exception const& e) {
            return escaped(e.what());
        } catch (...) {
            return escaped("Unknown exception");
        }
    }

    // Leaves the current state (exit message), makes next current and enters it (enter
    // message); both triggers are dropped. A transition to the current state does nothing.
    void trans(state_t next) noexcept {
        if (next == m_state)
            return;
        try {
            (this->*m_state)(X::message_t::exitStateMessage());
        } catch (...) {
            // No state has an exit action that can fail; nothing to undo.
        }
        m_state = next;
        try {
            (this->*m_state)(X::message_t::enterStateMessage());
        } catch (std::exception const& e) {
            enterFailed(e.what());
        } catch (...) {
            enterFailed("Unknown exception");
        }
    }

    state_t currentState() const { return m_state; }

private:
    T escaped(std::string const& text) noexcept {
        enterFailed(text);
        T result;
        result.runAgain = true;
        return result;
    }

    void enterFailed(std::string const& text) noexcept {
        if (m_state == &X::errorState)
            return; // the error state's own failure: stay, the next slice goes on from there
        try {
            X::stateFailed(text);
        } catch (...) {
            // Recording the text needs memory; the machine still goes to its error state.
        }
        trans(&X::errorState);
    }

    state_t m_state;
};
