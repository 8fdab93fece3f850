// Fuzz target: the Quillon 2 source driven over a socket pair, from the first message the sniffer
// hands over to the messages that follow. Input: a byte of flags (bit 0: a Quillon 2.0 encoder),
// the first message's type (2 bytes) and payload length (2 bytes), its payload, then what the
// encoder sends after it. The source password is "pw".
#include "config/config.h"
#include "fuzz/fuzzSupport.h"
#include "protocols/quillon/protocol_quil2Source.h"
#include "service/stream/streamData.h"

#include <algorithm>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    globalConfig.setOption("password", "pw");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    const bool quillon20 = (data[0] & 1) != 0;
    // The sniffer hands over exactly one whole frame: 0x5A, flags, type, length, payload, 0.
    const size_t length = std::min<size_t>((data[3] << 8) | data[4], size - 5);
    std::string frame = {'\x5A',
                         '\0',
                         static_cast<char>(data[1]),
                         static_cast<char>(data[2]),
                         static_cast<char>(length >> 8),
                         static_cast<char>(length & 0xFF)};
    frame.append(reinterpret_cast<const char*>(data + 5), length);
    frame.push_back('\0');
    const std::string rest(reinterpret_cast<const char*>(data + 5 + length), size - 5 - length);
    fuzzSupport::socketPair pair;
    {
        std::unique_ptr<protocol_quil2Source> source;
        try {
            source = std::make_unique<protocol_quil2Source>(
                pair.object, "127.0.0.1", "127.0.0.1", 4000,
                reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), quillon20);
        } catch (const std::exception&) {
            return 0; // a first message the source refuses at once (it closed the socket)
        }
        pair.sendAndClose(rest);
        fuzzSupport::drive(*source, pair, 400);
    }
    streamData::killAllStreams(); // each input starts without streams
    return 0;
}
