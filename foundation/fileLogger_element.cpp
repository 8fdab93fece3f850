// The rotating log file element. Runs on the log writer thread only; touches the log file and
// its backups. The file is opened without following a symbolic link and must be a regular file
// of the server's own user that its group and others cannot write, since its default place is a
// world-writable folder where anyone may have prepared a file of that name; the process umask is
// left alone, and a new file is made writable by its owner only.
#include "foundation/fileLogger_element.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "foundation/fileUtil.h"
#include "foundation/throwEx.h"

namespace ZELT_logger {

namespace {

constexpr mode_t logFileMode = 0640;

// An existing log file the server's group may write (0660, as log files are often kept for an
// operators' group) is taken; one that others may write, or another user's, is not.
int openLogFile(const uniString::utf8& path, std::string* refusal = nullptr) {
    return fileUtil::openRegularFileForWriting(path.hideAsString(), O_APPEND, logFileMode, refusal,
                                               true);
}

} // namespace

fileLogger_element::fileLogger_element(const uniString::utf8& name, const uniString::utf8& path,
                                       int rotationIntervalMs, int backups, tickSource_t clock)
    : m_interval(rotationIntervalMs), m_backups(backups), m_path(path), m_name(name),
      m_clock(clock ? clock : tickSource_t(&fileLogger_element::getTickCount)) {
    std::string refusal;
    m_fd = openLogFile(m_path, &refusal);
    if (m_fd == -1)
        throwEx<std::runtime_error>("logger could not open file " + m_path.hideAsString() +
                                    (refusal.empty() ? std::string() : ": " + refusal));
    m_lastRotation = m_clock();
    rotateFiles(); // every start begins a fresh file
}

fileLogger_element::~fileLogger_element() {
    if (m_fd != -1)
        close(m_fd);
}

int64_t fileLogger_element::getTickCount() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

uniString::utf8 fileLogger_element::backupName(int i) const {
    return fileUtil::stripSuffix(m_path) + "_" + std::to_string(i) + "." +
           fileUtil::getSuffix(m_path);
}

void fileLogger_element::log(const message& record) {
    const int64_t now = m_clock();
    if (now < m_lastRotation || now - m_lastRotation > m_interval) {
        m_lastRotation = now;
        rotate();
    }
    const uniString::utf8 line = logLine(record);
    // A short write (the disk filled up mid-line) is not continued and not an error.
    if (m_fd == -1 || write(m_fd, line.data(), line.size()) == -1)
        throwEx<std::runtime_error>(
            "virtual void ZELT_logger::fileLogger_element::log(const ZELT_logger::message&)"
            " Error writing to log file " +
            m_path.hideAsString());
}

void fileLogger_element::rotate() {
    rotateFiles();
}

void fileLogger_element::rotateFiles() {
    if (m_fd == -1)
        return;
    // An empty file holds nothing worth a backup: it stays, so that no start leaves empty
    // backups behind (and the older backups keep their places).
    struct stat info {};
    if (fstat(m_fd, &info) == 0 && info.st_size == 0)
        return;
    close(m_fd);
    m_fd = -1;
    // Missing backups are skipped: failures of remove and rename are ignored.
    for (int i = m_backups; i >= 1; --i) {
        const std::string target = backupName(i).hideAsString();
        const std::string source = (i == 1 ? m_path : backupName(i - 1)).hideAsString();
        std::remove(target.c_str());
        std::rename(source.c_str(), target.c_str());
    }
    m_fd = openLogFile(m_path);
}

} // namespace ZELT_logger
