// ZELT_logger::fileLogger_element: appends every log line to the log file and rotates the file
// into numbered backups (1 the newest) when the element is made and before the first line
// written after its interval has passed, or after the clock went back. Runs only on the log
// writer thread.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/logElement.h"
#include "foundation/logMessage.h"
#include "foundation/uniString.h"

namespace ZELT_logger {

class fileLogger_element : public logger_element<message> {
public:
    // A millisecond clock; tests hand in one they can set.
    typedef std::function<int64_t()> tickSource_t;

    // Opens (creating when missing) the log file for appending and rotates it once. Throws
    // std::runtime_error "logger could not open file " + path when the file cannot be opened
    // or is not a regular file.
    fileLogger_element(const uniString::utf8& name, const uniString::utf8& path,
                       int rotationIntervalMs, int backups, tickSource_t clock = tickSource_t());
    ~fileLogger_element() override;
    fileLogger_element(const fileLogger_element&) = delete;
    fileLogger_element& operator=(const fileLogger_element&) = delete;

    void install() override {}
    // Rotates first when due, then one write() per line; throws std::runtime_error when the
    // write fails or the file could not be reopened by a rotation.
    void log(const message& record) override;
    void uninstall() override {}
    // Moves the log to backup 1 (and each backup one up), then reopens the path. Never throws;
    // a failed reopening leaves the element closed.
    void rotate() override;

    // The path of backup i: the path without its suffix, "_", i, ".", the suffix.
    uniString::utf8 backupName(int i) const;

    // The time of day in milliseconds, in 64 bits.
    static int64_t getTickCount();

private:
    void rotateFiles();

    int m_fd = -1;
    int64_t m_lastRotation = 0;
    int m_interval;
    int m_backups;
    uniString::utf8 m_path;
    uniString::utf8 m_name; // kept with the element, not written anywhere
    tickSource_t m_clock;
};

} // namespace ZELT_logger
