// Fuzz target: the configuration file reader. The input is written to a file of its own and
// read into a fresh configuration. "include" is taken out of the input: what an include names
// is the machine's own files, not the reader's grammar. The stream records are built too, relay
// URLs parsed with them.
#include "config/config.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at = text.find("nclude"); at != std::string::npos; at = text.find("nclude", at)) {
        text[at] = 'X';
    }
    static const std::string path = "/tmp/kx_fuzz_config_" + std::to_string(getpid()) + ".conf";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return 0;
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    config fresh;
    fresh.load(uniString::utf8(path));
    try {
        fresh.getStreamConfigs();
    } catch (const std::runtime_error&) {
        // A relay URL that cannot be read is refused with its text, as at start-up.
    }
    fresh.deferredLogMessages();
    std::remove(path.c_str());
    return 0;
}
