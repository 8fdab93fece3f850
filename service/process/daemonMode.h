// The process-wide daemon flag: false when the process starts; the daemon start sets it on
// the main thread before it forks and detaches from the terminal, and nothing clears it.
// Read by the console chooser of configuration files, which stays silent in a daemon.
#pragma once

#include <atomic>

extern std::atomic<bool> daemonMode;
