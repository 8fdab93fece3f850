// The program's entry: the one place that sees every folder. It registers the protocol classes
// with the sniffer's hand-over and the directory clients with the stream core, copies the
// arguments (without the program name) and runs the verb. Main thread.
#include "directory/directoryClientHooks.h"
#include "foundation/uniString.h"
#include "protocols/streamProtocolMakers.h"
#include "service/directoryHooks.h"
#include "service/process/processEntry.h"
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
    static directoryClientHooks directoryClients;
    directoryHooks::install(&directoryClients);
    std::vector<uniString::utf8> words;
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    return runCommand(words);
}
