// The signal thread: the one thread that takes the process signals (blocked in every thread)
// with sigwait and turns them into the process events. Started and joined by the process entry
// on the main thread.
#pragma once

#include "foundation/threading.h"

#include <signal.h>

// The process signal set: PIPE, TERM, HUP, INT, QUIT, CHLD, WINCH, USR1, USR2.
sigset_t processSignalSet();

// The thread body: INT, QUIT and TERM set the stop event and end it; HUP, WINCH, USR1 and USR2
// set their events; PIPE and CHLD are dropped. Returns 0.
unsigned int signalThread();

extern Tthread<pointer_to_thread_function> sigThread;
