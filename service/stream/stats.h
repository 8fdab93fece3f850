// stats: the process-wide record of who listens to which stream. Listeners ask it for
// admission when they attach (addClient) and leave it when they go (removeClient); the pages,
// the administration and the directory reports read its figures and listener lists. The
// admission enforces the per-stream and the server-wide listener limits, and lets a listener
// from a reserved address push an ordinary one out when the server is full.
//
// Threads: every operation is static, callable from any thread, and holds statsLock for its
// whole run. Lock order: the stream registry lock, then a stream's lock, then statsLock; no
// operation takes another lock while holding statsLock (addClient reads the stream's
// information before it takes statsLock).
#pragma once

#include "foundation/threading.h"
#include "foundation/uniString.h"
#include "service/stream/clientProtocol.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

class stats {
public:
    // One admitted listener.
    struct clientData_t {
        clientData_t();
        clientData_t(const uniString::utf8& hostName, int port, clientProtocol* client,
                     const uniString::utf8& userAgent, bool reserved);

        time_t connectTime;       // the admission
        bool countedLong = false; // reported as a session longer than 300 seconds
        bool countedNew = false;  // reported as a new session
        uniString::utf8 hostName;
        clientProtocol* client = nullptr;
        uniString::utf8 userAgent;
        int port = 0;
        bool reserved = false; // admitted as coming from a reserved address
        bool kicked = false;   // a kick has been requested
    };

    // Admission. On true the listener is counted and must call removeClient exactly once.
    static bool addClient(unsigned long streamID, clientProtocol* client,
                          const uniString::utf8& hostName, int port,
                          const uniString::utf8& userAgent, bool reserved);
    static void removeClient(unsigned long streamID, clientProtocol* client);

    // The stream's figures; all 0 for a stream never seen. markReported marks the sessions
    // counted here as reported (the directory reports pass true, the pages false).
    static void getStats(unsigned long streamID, uint32_t& listeners, uint32_t& avgListenTime,
                         uint32_t& newLongSessions, uint32_t& newSessions, uint32_t& peak,
                         uint32_t& uniqueHosts, uint32_t& connections, bool markReported);
    // Appends a copy of each record of the stream, in the order of the listeners' addresses.
    static void getClientData(unsigned long streamID, std::vector<clientData_t>& out);
    // Sets the stream's peak and connection count to its current number of listeners.
    static void resetPeak(unsigned long streamID);
    // Kicks the listener when the stream has a record for it; only a pointer found among the
    // records is ever used.
    static void kickClient(unsigned long streamID, clientProtocol* client);
    // Kicks one ordinary, not yet kicked listener of the stream, or with anyStream of the
    // lowest stream id that has one. The caller holds statsLock.
    static bool kickNonRipClient(unsigned long streamID, bool anyStream);
    static bool kickNonRipClientLocked(unsigned long streamID, bool anyStream);

    // Number of admitted listeners of all streams.
    static unsigned long totalClients();
    // Forgets every entry, as at process start.
    static void resetForTesting();

private:
    // A listener connected longer than this many seconds counts as a long session.
    static constexpr time_t longSessionSeconds = 300;

    struct statTableEntry_t {
        unsigned long peak = 0;
        unsigned long connections = 0;
        std::map<clientProtocol*, clientData_t> clients;
    };

    static bool _kickNonRipClientOnStream(unsigned long streamID);

    static ZELT_namespace::mutex statsLock;
    static std::map<unsigned long, statTableEntry_t> statTable;
    static unsigned long s_totalClients;
};
