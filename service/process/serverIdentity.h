// Values the start-up sets once for the other components: the user agent this server sends,
// its port base and the public host written into playlists. userAgent is set before any
// network thread runs; the other two before the listening servers open.
#pragma once

#include "foundation/uniString.h"

#include <atomic>

extern uniString::utf8 userAgent;
extern std::atomic<int> serverPortBase;
extern uniString::utf8 publicHostAddress;
