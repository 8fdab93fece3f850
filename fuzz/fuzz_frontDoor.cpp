// Fuzz target: the HTTP front door driven over a socket pair, as the sniffer hands it a
// connection. Input: the request line, a line feed, then what the peer sends after it (header
// lines and whatever follows); the peer then closes its sending side.
#include "fuzz/fuzzSupport.h"
#include "service/protocolMask.h"
#include "web/protocol_HTTPStyle.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzSupport::cut_t input = fuzzSupport::firstLineAndRest(data, size);
    fuzzSupport::socketPair pair;
    auto door = std::make_unique<protocol_HTTPStyle>(pair.object, "127.0.0.1", "127.0.0.1", 4000,
                                                     input.first, PROTO_ALL);
    pair.sendAndClose(input.rest);
    fuzzSupport::drive(*door, pair, 400);
    return 0;
}
