// Definitions of the start-up values; see serverIdentity.h.
#include "service/process/serverIdentity.h"

uniString::utf8 userAgent;
std::atomic<int> serverPortBase{0};
uniString::utf8 publicHostAddress;
