// hostLookup: host-name look-ups on helper threads (see the header). start, finished,
// descriptor and takeResult run on the client's network thread; the body of each helper thread
// writes only into the shared record that it co-owns.
#include "foundation/hostLookup.h"

#include "foundation/pipeDrivenSignal.h"
#include "foundation/socketOps.h"
#include "foundation/threading.h"
#include "foundation/throwEx.h"

#include <system_error>
#include <thread>

struct hostLookup::shared {
    ZELT_namespace::mutex lock;
    bool done = false;
    std::string address;
    pipeDrivenSignal<ZELT_namespace::mutex> finishedSignal;
};

namespace {

void resolveOnHelperThread(std::shared_ptr<hostLookup::shared> state, std::string host, int port) {
    // Signals belong to the service's signal thread, as for every other thread.
    thread_CORE::standard_signal_block();
    std::string address = socketOps::hostNameToAddress(host, port);
    try {
        stackLock guard(state->lock);
        state->address = address;
        state->done = true;
        state->finishedSignal.set();
    } catch (...) {
        // A mutex that cannot be locked leaves the look-up unfinished; nothing to report to.
    }
}

} // namespace

hostLookup::~hostLookup() = default;

void hostLookup::start(const std::string& host, int port) {
    auto state = std::make_shared<shared>();
    try {
        std::thread(resolveOnHelperThread, state, host, port).detach();
    } catch (const std::system_error& e) {
        throwEx<std::runtime_error>(std::string("Could not start host look-up thread because ") +
                                    e.what());
    }
    m_shared = state;
}

bool hostLookup::finished() const {
    if (!m_shared)
        return false;
    stackLock guard(m_shared->lock);
    return m_shared->done;
}

int hostLookup::descriptor() const {
    return m_shared ? m_shared->finishedSignal.test() : -1;
}

std::string hostLookup::takeResult() {
    if (!m_shared)
        return std::string();
    std::string address;
    {
        stackLock guard(m_shared->lock);
        address = m_shared->address;
    }
    m_shared.reset();
    return address;
}
