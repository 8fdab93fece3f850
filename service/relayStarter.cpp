// The registered relay maker. Main thread (registration at process start, start-up).
#include "service/relayStarter.h"

namespace relayStarter {

namespace {

relayMaker& registered() {
    static relayMaker maker;
    return maker;
}

} // namespace

void setRelayMaker(relayMaker maker) {
    registered() = std::move(maker);
}

runnable* makeRelay(const config::streamConfig& stream) {
    return registered() ? registered()(stream) : nullptr;
}

} // namespace relayStarter
