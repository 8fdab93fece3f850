// A stream's calls to the directory clients: registration when it is built, withdrawal when it
// is killed or destroyed, and whether the directory lists it. They go through the clients'
// static entry points, which do nothing while no client runs. The periodic reports after
// writes (_yp2UpdateCheck, _yp1UpdateCheck) need the listener statistics and are not made yet.
// Threads: whoever triggers them (creating source, kill, reload, listener lookup); the stream
// lock is held as each function's comment says.
#include "service/streamData.h"

#include "config/config.h"
#include "directory/yp1.h"
#include "directory/yp2.h"

#include <ctime>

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
    yp2::addResult const result =
        yp2::add(m_yp2Key, m_streamInfo.authHash, m_streamInfo.avgBitrate, m_streamInfo.streamURL,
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
    yp2::remove(m_yp2Key, m_streamInfo.authHash);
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
    yp1::add(this, m_ID, m_streamInfo.bitrate, globalConfig.portBase(), _directoryUserLimit(),
             m_streamInfo.name, m_streamInfo.genre, m_streamInfo.contentType, m_streamInfo.url,
             uniString::utf8(), m_streamInfo.pagerlyContact, m_streamInfo.parleyContact,
             uniString::utf8(), 0);
    m_lastReportTime = ::time(nullptr);
    if (m_reportInterval == 0) {
        m_reportInterval = globalConfig.ypReportInterval();
    }
    m_yp1Added = true;
}

void streamData::_yp1Remove() {
    if (!_takesPartInDirectory() || !m_yp1Added || m_yp1Removed) {
        return;
    }
    yp1::remove(this, m_ID, globalConfig.portBase());
    m_lastReportTime = ::time(nullptr);
    m_yp1Removed = true;
}

void streamData::_yp1RemoveLocked() {
    stackLock guard(m_stateLock);
    _yp1Remove();
}

bool streamData::_yp1HasServerID() const { return yp1::hasServerID(); }

int streamData::_yp2UpdateStationInfo() {
    stackLock guard(m_stateLock);
    yp2::stationInfo station;
    int const state = yp2::getStationInfo(m_yp2Key, station);
    if (state == yp2::addState_listed) {
        m_streamInfo.name = station.name;
        m_streamInfo.genre = station.genre;
        m_streamInfo.url = station.url;
        m_streamInfo.irc = station.irc;
        m_streamInfo.pagerlyContact = station.pagerly;
        m_streamInfo.parleyContact = station.parley;
        m_streamInfo.backupServer = station.backupserver;
    }
    return state;
}

bool streamData::_yp2Listed() { return _yp2UpdateStationInfo() == yp2::addState_listed; }

// The reports after each write come with the listener statistics.
void streamData::_yp2UpdateCheck() {}
void streamData::_yp1UpdateCheck() {}
