// Fuzz target: the ban and reserved-IP files, loaded from the input and saved again.
#include "service/lists/banList.h"
#include "service/lists/ripList.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process id keeps fuzzers running side by side out of each other's files.
    static const std::string folder = "/tmp/kx_fuzz_lists_" + std::to_string(getpid());
    // The static initialiser makes the folder once per process; the comma drops mkdir's result, so
    // a folder that exists already is fine.
    static const bool made = (mkdir(folder.c_str(), 0700), true);
    (void)made;
    const std::string input = folder + "/input";
    FILE* file = std::fopen(input.c_str(), "wb");
    if (!file) {
        return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    // Both readers get the same bytes, under different ids.
    banList::load(uniString::utf8(input), 1);
    ripList::load(uniString::utf8(input), 2);
    banList::save(uniString::utf8(folder + "/saved.ban"), 1);
    ripList::save(uniString::utf8(folder + "/saved.rip"), 2);
    banList::find("10.0.0.1", 1);
    ripList::find("10.0.0.1", 2);
    // The lists outlive this call, so they are reset to keep one input's entries from affecting
    // the next.
    banList::resetForTesting();
    ripList::resetForTesting();
    return 0;
}
