// The five process-wide events by which the signal thread talks to the main loop. Constructed
// before main runs; set by the signal thread (and the frame's stop), waited on by the main
// thread.
#pragma once

#include "foundation/threading.h"

extern ZELT_namespace::event stopEvent;         // manual reset: stays set until reset
extern ZELT_namespace::event hangupEvent;       // auto reset: SIGHUP
extern ZELT_namespace::event windowChangeEvent; // auto reset: SIGWINCH
extern ZELT_namespace::event user1Event;        // auto reset: SIGUSR1
extern ZELT_namespace::event user2Event;        // auto reset: SIGUSR2
