// Fuzz target: the protocol sniffer over a socket pair: the first bytes of a connection until it
// decides (no protocol object is registered, so a decision closes the connection).
#include "fuzz/fuzzSupport.h"
#include "service/microConnection.h"
#include "service/protocolMask.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSupport::socketPair pair;
    auto sniffer =
        std::make_unique<microConnection>(pair.object, "127.0.0.1", "127.0.0.1", 4000, PROTO_ALL);
    pair.sendAndClose(std::string(reinterpret_cast<const char*>(data), size));
    fuzzSupport::drive(*sniffer, pair, 100);
    return 0;
}
