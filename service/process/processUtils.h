// Small process-wide utilities: the main loop's exit-request flag, a plain sleep and the
// processor count. The flag is read and set by the main thread only; the rest is stateless.
#pragma once

bool isExitRequested();
void setExitRequested(bool value);

// Waits the given time with select() over no descriptors; returns select's result.
int safeSleep(long seconds, long microseconds);

// The number of processors the operating system reports; never 0.
unsigned int getNumberOfCPUs();
