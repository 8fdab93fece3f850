// The wall clock (seconds) that connection time limits are measured with. Tests replace it to
// step time without sleeping. Read from any thread; replaced only while no network thread runs.
#pragma once

#include <ctime>

time_t serviceNow();

// A null function restores the system clock.
void setServiceClockForTesting(time_t (*clock)());
