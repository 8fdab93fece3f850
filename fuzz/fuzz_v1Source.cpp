// Fuzz target: the v1 source driven over a socket pair. Input: the password line (as the
// sniffer hands it over), a line feed, then what the encoder sends: header lines and audio. The
// source password is "pw", so the fuzzer reaches the header lines and the stream.
#include "config/config.h"
#include "foundation/stringUtil.h"
#include "fuzz/fuzzSupport.h"
#include "protocols/v1/protocol_larkspanSource.h"
#include "service/stream/streamData.h"

#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    globalConfig.setOption("password", "pw");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzSupport::cut_t input = fuzzSupport::firstLineAndRest(data, size);
    fuzzSupport::socketPair pair;
    {
        auto source = std::make_unique<protocol_larkspanSource>(
            pair.object, "127.0.0.1", "127.0.0.1", 4000,
            stringUtil::stripWhitespace(uniString::utf8(input.first)));
        pair.sendAndClose(input.rest);
        fuzzSupport::drive(*source, pair, 400);
    }
    streamData::killAllStreams(); // each input starts without stream 1
    return 0;
}
