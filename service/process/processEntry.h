// The program's entry: verb dispatch, foreground and daemon runs, and the signal thread around
// the service frame. Main thread only. Results are the process exit status (-1 gives 255, -2
// gives 254).
#pragma once

#include "foundation/uniString.h"

#include <vector>

// The verb (first word, any case): install, uninstall, daemon, run, or else a file name.
int runCommand(std::vector<uniString::utf8>& words);

int installService();
int uninstallService();
int run_run(std::vector<uniString::utf8>& words);
int run_daemon(std::vector<uniString::utf8>& words);

// The configuration path as an absolute path, so that it still names the same file after the
// daemon changes to "/"; an absolute or empty path comes back unchanged.
uniString::utf8 absoluteConfigPath(const uniString::utf8& path,
                                   const std::string& workingDirectory);
