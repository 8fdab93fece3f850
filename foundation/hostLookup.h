// hostLookup: one host-name look-up of a network client (the directory HTTP client, the relay
// connector), run on a helper thread so that the network thread (which also carries audio) never
// blocks in the resolver. The network thread starts it, waits on descriptor() in its select() and
// takes the result once finished() says so. The helper thread touches only the shared record of
// its own look-up, so a look-up that is abandoned (a new start, or the owner's destruction) ends
// harmlessly on its own.
#pragma once

#include <memory>
#include <string>

class hostLookup {
public:
    hostLookup() = default;
    ~hostLookup();
    hostLookup(const hostLookup&) = delete;
    hostLookup& operator=(const hostLookup&) = delete;

    // Begins resolving host; a look-up still running is abandoned. Throws std::runtime_error
    // when the helper thread or its wake-up descriptor cannot be made.
    void start(const std::string& host, int port);
    bool started() const { return m_shared != nullptr; }
    // True once the started look-up has its answer.
    bool finished() const;
    // Readable once the look-up has finished; -1 when none was started.
    int descriptor() const;
    // The dotted IPv4 address, empty when the host could not be resolved; forgets the look-up.
    std::string takeResult();

    struct shared;

private:
    std::shared_ptr<shared> m_shared;
};
