// The hand-over point between the service start-up and the relay connector class, which stands
// above the service in the build order: the relay class registers its maker here once at
// process start, before any network thread runs; startRelay asks it for one connector per
// relayed stream. Set only while no network thread runs; read by the main thread.
#pragma once

#include "config/config.h"
#include "service/runner/runnable.h"

#include <functional>

namespace relayStarter {

using relayMaker = std::function<runnable*(const config::streamConfig& stream)>;

// Registration; an empty function takes the maker out again.
void setRelayMaker(relayMaker maker);
// The connector for the stream, or null while no relay class is registered.
runnable* makeRelay(const config::streamConfig& stream);

} // namespace relayStarter
