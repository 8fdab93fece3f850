// The signal thread's body and object. Runs on its own thread; touches only the process events.
#include "service/process/signalThread.h"

#include "service/process/serviceEvents.h"

// Constructed before main runs, but the thread itself begins only at start(), which the process
// entry calls.
Tthread<pointer_to_thread_function> sigThread(&signalThread);

sigset_t processSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2}) {
        sigaddset(&set, s);
    }
    return set;
}

unsigned int signalThread() {
    for (;;) {
        // A zero timeout makes this a poll. The event is manual reset, so the test does not use it
        // up for the main loop. After SIGTERM the switch sets it and the next pass returns here.
        if (WaitForSingleObject(&stopEvent, 0) == 1) {
            return 0;
        }
        const sigset_t set = processSignalSet();
        int signal = 0;
        // On failure sigwait returns an error number; treating that as SIGTERM stops the server
        // instead of looping on the error.
        if (sigwait(&set, &signal) != 0) {
            signal = SIGTERM;
        }
        switch (signal) {
        case SIGHUP:
            SetEvent(hangupEvent);
            break;
        case SIGWINCH:
            SetEvent(windowChangeEvent);
            break;
        case SIGUSR1:
            SetEvent(user1Event);
            break;
        case SIGUSR2:
            SetEvent(user2Event);
            break;
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            SetEvent(stopEvent);
            break;
        default:
            break; // PIPE, CHLD
        }
    }
}
