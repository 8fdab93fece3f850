// Test helper: captures what the process writes to its standard output and standard error
// descriptors (1 and 2) into temporary files, and gives the bytes back. Used on one thread while
// no other thread of the test writes to the console; assertions come after release().
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class consoleCapture {
public:
    consoleCapture() {
        fflush(stdout);
        fflush(stderr);
        m_savedOut = dup(1);
        m_savedErr = dup(2);
        m_out = makeTempFile();
        m_err = makeTempFile();
        dup2(m_out, 1);
        dup2(m_err, 2);
    }
    ~consoleCapture() {
        release();
        close(m_out);
        close(m_err);
    }
    consoleCapture(const consoleCapture&) = delete;
    consoleCapture& operator=(const consoleCapture&) = delete;

    // Puts the real console back; idempotent.
    void release() {
        if (m_savedOut == -1)
            return;
        dup2(m_savedOut, 1);
        dup2(m_savedErr, 2);
        close(m_savedOut);
        close(m_savedErr);
        m_savedOut = m_savedErr = -1;
    }

    std::string out() const { return contents(m_out); }
    std::string err() const { return contents(m_err); }

private:
    static int makeTempFile() {
        char name[] = "/tmp/consoleCaptureXXXXXX";
        const int fd = mkstemp(name);
        unlink(name);
        return fd;
    }
    static std::string contents(int fd) {
        std::string bytes;
        char buffer[4096];
        ssize_t n;
        off_t offset = 0;
        while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return bytes;
    }

    int m_savedOut = -1;
    int m_savedErr = -1;
    int m_out = -1;
    int m_err = -1;
};
