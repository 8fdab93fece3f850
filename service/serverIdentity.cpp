// Definitions of the start-up values; see serverIdentity.h.
#include "service/serverIdentity.h"

uniString::utf8 userAgent;
std::atomic<int> serverPortBase{0};
uniString::utf8 publicHostAddress;
