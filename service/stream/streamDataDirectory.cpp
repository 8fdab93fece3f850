// A stream's calls to the directory clients: registration when it is built, withdrawal when it
// is killed or destroyed, whether the directory lists it, and the reports after its source's
// writes (listeners and current title, at the report interval and at once on a title change).
// They go through the directory hooks, which do nothing while no client runs.
// Threads: whoever triggers them (creating source, feeder's writes, kill, reload, listener
// lookup); the stream lock is held as each function's comment says. Under it the reports take
// the ring and metadata locks, the statistics lock and the clients' locks, never the registry.
#include "service/stream/streamData.h"

#include "config/config.h"
#include "service/directoryHooks.h"
#include "service/runner/serviceClock.h"
#include "service/stream/stats.h"

#include <ctime>

namespace {

// The title of v1 metadata: the text after the first "StreamTitle='" up to the next "';";
// empty when either is missing.
uniString::utf8 titleOf(uniString::utf8 const& metadata) {
    static uniString::utf8 const open("StreamTitle='");
    static uniString::utf8 const close("';");
    std::size_t const start = metadata.find(open);
    if (start == uniString::utf8::npos) {
        return uniString::utf8();
    }
    std::size_t const from = start + open.size();
    std::size_t const end = metadata.find(close, from);
    return end == uniString::utf8::npos ? uniString::utf8() : metadata.substr(from, end - from);
}

// The listener figures a report gives, marking the counted sessions as reported.
struct reportFigures_t {
    uint32_t listeners = 0;
    uint32_t averageListenTime = 0;
    uint32_t newLongSessions = 0;
    uint32_t newSessions = 0;
};

reportFigures_t reportFigures(unsigned long id) {
    reportFigures_t f;
    uint32_t peak = 0;
    uint32_t unique = 0;
    uint32_t connections = 0;
    stats::getStats(id, f.listeners, f.averageListenTime, f.newLongSessions, f.newSessions, peak,
                    unique, connections, true);
    return f;
}

} // namespace

// The caller holds the stream lock.
bool streamData::_takesPartInDirectory() const {
    return m_streamInfo.isPublic && !m_dead && m_ID != 0;
}

// The stream's own listener limit when set and below the server's, else the server's.
unsigned long streamData::_directoryUserLimit() const {
    unsigned long const serverLimit = globalConfig.maxUser();
    unsigned long const own = m_streamInfo.maxUsers;
    return own != 0 && own < serverLimit ? own : serverLimit;
}

void streamData::_yp2Add() {
    if (!_takesPartInDirectory()) {
        return;
    }
    directoryHooks::addResult const result = directoryHooks::installed().yp2Add(
        m_yp2Key, m_streamInfo.authHash, m_streamInfo.avgBitrate, m_streamInfo.streamURL,
        _directoryUserLimit(), m_streamInfo.contentType, m_streamInfo.relayURL,
        m_streamInfo.encoder);
    m_yp2Key = result.key;
    if (result.sent) {
        m_lastReportedTitle.clear();
    }
    if (m_reportInterval == 0) {
        m_reportInterval = globalConfig.ypReportInterval();
    }
}

void streamData::_yp2AddLocked() {
    stackLock guard(m_stateLock);
    _yp2Add();
}

void streamData::_yp2Remove() {
    if (!_takesPartInDirectory()) {
        return;
    }
    directoryHooks::installed().yp2Remove(m_yp2Key, m_streamInfo.authHash);
}

void streamData::_yp2RemoveLocked() {
    stackLock guard(m_stateLock);
    _yp2Remove();
}

void streamData::_yp1Add() {
    stackLock guard(m_stateLock);
    if (!_takesPartInDirectory() || m_yp1Added) {
        return;
    }
    directoryHooks::installed().yp1Add(this, m_ID, m_streamInfo.bitrate, globalConfig.portBase(),
                                       _directoryUserLimit(), m_streamInfo.name, m_streamInfo.genre,
                                       m_streamInfo.contentType, m_streamInfo.url,
                                       uniString::utf8(), m_streamInfo.pagerlyContact,
                                       m_streamInfo.parleyContact, uniString::utf8(), 0);
    m_lastReportTime = serviceNow();
    if (m_reportInterval == 0) {
        m_reportInterval = globalConfig.ypReportInterval();
    }
    m_yp1Added = true;
}

void streamData::_yp1Remove() {
    if (!_takesPartInDirectory() || !m_yp1Added || m_yp1Removed) {
        return;
    }
    directoryHooks::installed().yp1Remove(this, m_ID, globalConfig.portBase());
    m_lastReportTime = serviceNow();
    m_yp1Removed = true;
}

void streamData::_yp1RemoveLocked() {
    stackLock guard(m_stateLock);
    _yp1Remove();
}

bool streamData::_yp1HasServerID() const {
    return directoryHooks::installed().yp1HasServerID();
}

bool streamData::_yp2Listed() {
    stackLock guard(m_stateLock);
    directoryHooks::stationInfo station;
    bool const listed = directoryHooks::installed().yp2Listed(m_yp2Key, station);
    if (listed) {
        m_streamInfo.name = station.name;
        m_streamInfo.genre = station.genre;
        m_streamInfo.url = station.url;
        m_streamInfo.irc = station.irc;
        m_streamInfo.pagerlyContact = station.pagerly;
        m_streamInfo.parleyContact = station.parley;
        m_streamInfo.backupServer = station.backupserver;
    }
    return listed;
}

// After a write: retries a pending add, then reports when the title changed or the report
// interval has passed, never within ypminreportinterval of the last report.
void streamData::_yp2UpdateCheck() {
    time_t const now = serviceNow();
    stackLock guard(m_stateLock);
    if (!_takesPartInDirectory() || now - m_lastReportTime <= globalConfig.ypMinReportInterval()) {
        return;
    }
    _yp2Add();
    kx1MetadataAndExtensionInfo const current = getKx1Metadata(getKx1StartPosition());
    uniString::utf8 const title = titleOf(current.metadata);
    if (title == m_lastReportedTitle && now - m_lastReportTime <= m_reportInterval) {
        return;
    }
    reportFigures_t const f = reportFigures(m_ID);
    directoryHooks::updateResult const result = directoryHooks::installed().yp2Update(
        m_yp2Key, m_streamInfo.authHash, f.listeners, f.averageListenTime, f.newLongSessions,
        f.newSessions, current.extension, m_streamInfo.encoder);
    m_reportInterval = result.updatefreq;
    if (result.sent) {
        m_lastReportTime = now;
        m_lastReportedTitle = title;
    }
}

void streamData::_yp1UpdateCheck() {
    time_t const now = serviceNow();
    stackLock guard(m_stateLock);
    if (!_takesPartInDirectory() || !m_yp1Added || m_yp1Removed ||
        now - m_lastReportTime <= globalConfig.ypMinReportInterval()) {
        return;
    }
    uniString::utf8 const title = titleOf(getKx1Metadata(getKx1StartPosition()).metadata);
    if (title == m_lastReportedTitle && now - m_lastReportTime <= m_reportInterval) {
        return;
    }
    reportFigures_t const f = reportFigures(m_ID);
    directoryHooks::tchsrvInfo const answer = directoryHooks::installed().yp1Touch(
        this, m_ID, globalConfig.portBase(), f.listeners, f.averageListenTime, f.newLongSessions,
        f.newSessions, title);
    m_reportInterval = answer.tchfreq;
    m_streamInfo.backupServer = answer.backup;
    m_lastReportTime = now;
    m_lastReportedTitle = title;
}
