// Listener admission and statistics. Any thread; every operation holds statsLock for its whole
// run and takes no other lock meanwhile.
#include "service/stream/stats.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "service/runner/serviceClock.h"
#include "service/stream/streamData.h"

#include <set>

// Keeps one entry per stream id, each holding its admitted listeners keyed by client pointer, and
// decides from these entries whether another listener fits. s_totalClients equals the sum of all
// the clients maps' sizes, so it changes only when a record is really added or erased. A kick only
// asks the client to go and marks its record; the listener stays counted until removeClient erases
// it. The figures are worked out from the records on each request, except the peak and the
// connection count, which are kept as listeners arrive.
ZELT_namespace::mutex stats::statsLock;
std::map<unsigned long, stats::statTableEntry_t> stats::statTable;
unsigned long stats::s_totalClients = 0;

stats::clientData_t::clientData_t() : connectTime(serviceNow()) {}

stats::clientData_t::clientData_t(const uniString::utf8& hostName_, int port_,
                                  clientProtocol* client_, const uniString::utf8& userAgent_,
                                  bool reserved_)
    : connectTime(serviceNow()), hostName(hostName_), client(client_), userAgent(userAgent_),
      port(port_), reserved(reserved_) {}

bool stats::addClient(unsigned long streamID, clientProtocol* client,
                      const uniString::utf8& hostName, int port, const uniString::utf8& userAgent,
                      bool reserved) {
    // Read before statsLock: it takes the registry and stream locks, which come first.
    streamData::streamInfo info;
    bool sourceConnected = false;
    bool listed = false;
    streamData::getStreamInfo(streamID, sourceConnected, listed, info);

    stackLock guard(statsLock);
    // Creates the entry on a stream's first attempt. The connection count rises before the limits
    // are tested, so refused attempts are in it too.
    statTableEntry_t& entry = statTable[streamID];
    ++entry.connections;

    // A stream limit counts only when it is above 0 and below the server's: with a server limit of
    // 100, a stream's 50 gives 50, while 0 or 200 gives 100.
    const unsigned long serverLimit = globalConfig.maxUser();
    const unsigned long streamLimit =
        info.maxUsers > 0 && info.maxUsers < serverLimit ? info.maxUsers : serverLimit;
    const bool room = entry.clients.size() < streamLimit && s_totalClients < serverLimit;
    if (!room) {
        // A reserved listener may take the counts above the limits, since the one kicked for it
        // keeps its record for now.
        if (!reserved) {
            return false;
        }
        // The reserved listener comes in whether or not anyone could be pushed out.
        kickNonRipClient(streamID, true);
    }

    // A record replaced under the same key is still one listener.
    const auto placed = entry.clients.insert_or_assign(
        client, clientData_t(hostName, port, client, userAgent, reserved));
    if (placed.second) {
        ++s_totalClients;
    }
    if (entry.clients.size() > entry.peak) {
        entry.peak = entry.clients.size();
    }
    if (globalConfig.statsDebug()) {
        logDebug("[STATS] System wide client total now " + stringUtil::tos(s_totalClients));
    }
    return true;
}

void stats::removeClient(unsigned long streamID, clientProtocol* client) {
    stackLock guard(statsLock);
    // Only a record that was there lowers the total, so it can never wrap below 0.
    if (statTable[streamID].clients.erase(client) != 0) {
        --s_totalClients;
    }
}

void stats::getStats(unsigned long streamID, uint32_t& listeners, uint32_t& avgListenTime,
                     uint32_t& newLongSessions, uint32_t& newSessions, uint32_t& peak,
                     uint32_t& uniqueHosts, uint32_t& connections, bool markReported) {
    stackLock guard(statsLock);
    // Zeroed before the lookup, so the early return leaves defined values.
    listeners = avgListenTime = newLongSessions = newSessions = peak = uniqueHosts = connections =
        0;
    const auto found = statTable.find(streamID);
    if (found == statTable.end()) {
        return;
    }
    statTableEntry_t& entry = found->second;
    peak = static_cast<uint32_t>(entry.peak);
    connections = static_cast<uint32_t>(entry.connections);
    listeners = static_cast<uint32_t>(entry.clients.size());
    const time_t now = serviceNow();
    std::set<uniString::utf8> hosts;
    uint64_t totalSeconds = 0;
    for (auto& record : entry.clients) {
        clientData_t& data = record.second;
        if (hosts.insert(data.hostName).second) {
            ++uniqueHosts;
        }
        // With markReported false the flag stays unset, so the same session is counted again by
        // the next call.
        if (!data.countedNew) {
            ++newSessions;
            data.countedNew = markReported;
        }
        const time_t connected = now - data.connectTime;
        // Strictly longer: 300 seconds does not count, 301 does.
        if (!data.countedLong && connected > longSessionSeconds) {
            ++newLongSessions;
            data.countedLong = markReported;
        }
        totalSeconds += static_cast<uint64_t>(connected);
    }
    // Guards the division for a stream without listeners. The average is cut to whole seconds: 10
    // and 15 give 12.
    if (listeners > 0) {
        avgListenTime = static_cast<uint32_t>(totalSeconds / listeners);
    }
}

void stats::getClientData(unsigned long streamID, std::vector<clientData_t>& out) {
    stackLock guard(statsLock);
    const auto found = statTable.find(streamID);
    if (found == statTable.end()) {
        return;
    }
    for (const auto& record : found->second.clients) {
        // The copy outlives the lock and its listener may be removed meanwhile; kickClient
        // therefore looks the pointer up again before using it.
        out.push_back(record.second);
    }
}

void stats::resetPeak(unsigned long streamID) {
    stackLock guard(statsLock);
    const auto found = statTable.find(streamID);
    if (found == statTable.end()) {
        return;
    }
    found->second.peak = found->second.clients.size();
    found->second.connections = found->second.clients.size();
}

void stats::kickClient(unsigned long streamID, clientProtocol* client) {
    stackLock guard(statsLock);
    const auto found = statTable.find(streamID);
    if (found == statTable.end()) {
        return;
    }
    const auto record = found->second.clients.find(client);
    if (record == found->second.clients.end()) {
        return;
    }
    record->second.client->kickNextRound();
    record->second.kicked = true;
}

// The caller holds statsLock. Listeners are tried in pointer order, not by how long they have been
// connected.
bool stats::_kickNonRipClientOnStream(unsigned long streamID) {
    const auto found = statTable.find(streamID);
    if (found == statTable.end()) {
        return false;
    }
    for (auto& record : found->second.clients) {
        clientData_t& data = record.second;
        // Skipping kicked records makes successive reserved arrivals push out different listeners.
        if (!data.reserved && !data.kicked) {
            data.client->kickNextRound();
            data.kicked = true;
            return true;
        }
    }
    return false;
}

bool stats::kickNonRipClient(unsigned long streamID, bool anyStream) {
    if (_kickNonRipClientOnStream(streamID)) {
        return true;
    }
    if (!anyStream) {
        return false;
    }
    for (const auto& entry : statTable) {
        if (_kickNonRipClientOnStream(entry.first)) {
            return true;
        }
    }
    return false;
}

// For callers without the lock; addClient already holds it and calls kickNonRipClient directly.
bool stats::kickNonRipClientLocked(unsigned long streamID, bool anyStream) {
    stackLock guard(statsLock);
    return kickNonRipClient(streamID, anyStream);
}

unsigned long stats::totalClients() {
    stackLock guard(statsLock);
    return s_totalClients;
}

void stats::resetForTesting() {
    stackLock guard(statsLock);
    statTable.clear();
    s_totalClients = 0;
}
