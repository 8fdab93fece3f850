// Definition of the process-wide daemon flag (see daemonMode.h).
#include "service/process/daemonMode.h"

std::atomic<bool> daemonMode{false};
