// The clocks that connection time limits are measured with: the wall clock in seconds, and the
// steady clock that silence limits use at sub-second precision (a limit of 1 second is one
// second of silence, whatever second boundaries lie between two reads). Tests replace both to
// step time without sleeping. Read from any thread; replaced only while no network thread runs.
#pragma once

#include <chrono>
#include <ctime>

time_t serviceNow();

using serviceSteadyTime = std::chrono::steady_clock::time_point;
serviceSteadyTime serviceSteadyNow();

// A null function restores the system clock.
void setServiceClockForTesting(time_t (*clock)());
void setServiceSteadyClockForTesting(serviceSteadyTime (*clock)());
