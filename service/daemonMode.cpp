// Definition of the process-wide daemon flag (see daemonMode.h).
#include "service/daemonMode.h"

std::atomic<bool> daemonMode{false};
