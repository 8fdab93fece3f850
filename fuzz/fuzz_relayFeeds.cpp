// Fuzz target: the two relay feeders driven over a socket pair, as the connector hands an
// upstream's answer over. Input: a byte of flags (bit 0: the Quillon feeder, bit 1: its 2.0
// flavour), the answer's header lines ("name: value", each ended by a line feed) up to an empty
// line, then what the upstream streams after its head.
#include "config/config.h"
#include "foundation/stringUtil.h"
#include "fuzz/fuzzSupport.h"
#include "protocols/headerLine.h"
#include "protocols/relay/protocol_relay_larkspan.h"
#include "protocols/relay/protocol_relay_quil.h"
#include "service/stream/streamData.h"

#include <map>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool quillonFeeder = (data[0] & 1) != 0;
    const bool quillon20 = (data[0] & 2) != 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::map<uniString::utf8, uniString::utf8> headers;
    for (;;) {
        const size_t end = rest.find('\n');
        const uniString::utf8 line =
            stringUtil::stripWhitespace(uniString::utf8(rest.substr(0, end)));
        rest.erase(0, end == std::string::npos ? rest.size() : end + 1);
        uniString::utf8 name;
        uniString::utf8 value;
        if (line.empty() || !headerLine::split(line, name, value)) {
            break;
        }
        headers[stringUtil::toLower(name)] = value;
    }
    const config::streamConfig stream(1, "", "/", "http://upstream.example:8000/", 0, "", "", "",
                                      true, true);
    fuzzSupport::socketPair pair;
    {
        std::unique_ptr<runnable> feeder;
        if (quillonFeeder) {
            feeder = std::make_unique<protocol_relay_quil>(quillon20, pair.object, stream,
                                                           "upstream.example", "127.0.0.1", 8000,
                                                           "/", headers);
        } else {
            feeder = std::make_unique<protocol_relay_larkspan>(
                pair.object, stream, "upstream.example", "127.0.0.1", 8000, "/", headers);
        }
        pair.sendAndClose(rest);
        fuzzSupport::drive(*feeder, pair, 400);
    }
    streamData::killAllStreams(); // each input starts without stream 1
    return 0;
}
