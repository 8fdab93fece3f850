// The program's entry: registers the protocol classes with the sniffer's hand-over, copies the
// arguments (without the program name) and runs the verb. Main thread.
#include "foundation/uniString.h"
#include "protocols/streamProtocolMakers.h"
#include "service/processEntry.h"
#include "service/protocolFactory.h"
#include "web/webProtocolMakers.h"

#include <vector>

namespace {

// Each protocol class that a listening port hands connections to registers its maker here;
// a connection for a protocol without a maker is closed.
void installProtocolMakers() {
    installStreamProtocolMakers();
    installWebProtocolMakers();
}

} // namespace

int main(int argc, char** argv) {
    installProtocolMakers();
    std::vector<uniString::utf8> words;
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    return runCommand(words);
}
