// The access log file and its lines. Any thread; the W3C mutex guards the file for opening,
// closing and every line.
#include "service/lists/w3cLog.h"

#include "foundation/fileUtil.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/threading.h"
#include "foundation/urlUtils.h"
#include "service/runner/serviceClock.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A new access log may be read by the server's group, not by everyone: it names listeners.
constexpr unsigned w3cFileMode = 0640;

ZELT_namespace::mutex w3cLock;
std::FILE* w3cFile = nullptr;
std::string w3cFileName; // of the open log

std::string dateAndTime() {
    const time_t now = serviceNow();
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", 2000 + local.tm_year % 100,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// One whole line with one write call, under the W3C lock, to the open log.
void writeLine(const std::string& line) {
    if (std::fwrite(line.data(), 1, line.size(), w3cFile) != line.size()) {
        logError("[W3C] Write error");
    }
    std::fflush(w3cFile);
}

} // namespace

void w3cLogOpen(const uniString::utf8& fileName) {
    stackLock guard(w3cLock);
    if (w3cFile != nullptr) {
        return;
    }
    // Not through a planted link, and only a regular file of the server's own that others cannot
    // write; an existing one is appended to, as the main log is, so that a restart keeps the lines
    // of earlier runs.
    std::string refusal;
    const int fd = fileUtil::openRegularFileForWriting(fileName.hideAsString(), O_APPEND,
                                                       w3cFileMode, &refusal);
    if (fd != -1) {
        w3cFile = ::fdopen(fd, "a");
        w3cFileName = fileName.hideAsString();
    }
    if (w3cFile == nullptr) {
        if (fd != -1) {
            ::close(fd);
        }
        logError("[W3C] Could not open file " + fileName +
                 (refusal.empty() ? std::string() : ": " + refusal));
    }
}

void w3cLogClose() {
    stackLock guard(w3cLock);
    if (w3cFile != nullptr) {
        // A log that never got a line, in this run or an earlier one, is not left behind as an
        // empty file.
        struct stat info {};
        const bool empty = ::fstat(::fileno(w3cFile), &info) == 0 && info.st_size == 0;
        std::fclose(w3cFile);
        w3cFile = nullptr;
        if (empty) {
            ::unlink(w3cFileName.c_str());
        }
    }
}

namespace {

// The title as a line shows it: its first maxTitleBytes bytes, less a UTF-8 sequence the cut
// would split.
uniString::utf8 titleForLine(const uniString::utf8& title) {
    if (title.size() <= w3cLog::maxTitleBytes) {
        return title;
    }
    size_t cut = w3cLog::maxTitleBytes;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return uniString::utf8(title.substr(0, cut));
}

} // namespace

void w3cLog::log(const uniString::utf8& clientAddress, const uniString::utf8& clientHost,
                 const uniString::utf8& title, const uniString::utf8& userAgent, uint64_t bytes,
                 long seconds, int rate) {
    stackLock guard(w3cLock);
    if (w3cFile == nullptr) {
        return;
    }
    const std::string line =
        clientAddress.hideAsString() + " " + clientHost.hideAsString() + " " + dateAndTime() +
        " /stream?title=" +
        urlUtils::escapeURI(title.empty() ? uniString::utf8("Unknown") : titleForLine(title)) +
        " 200 " + urlUtils::escapeURI(userAgent) + " " + stringUtil::tos(bytes) + " " +
        stringUtil::tos(seconds) + " " + stringUtil::tos(rate) + "\n";
    writeLine(line);
}

void w3cLog::remark(const uniString::utf8& text) {
    stackLock guard(w3cLock);
    if (w3cFile != nullptr) {
        writeLine("#Remark: " + text.hideAsString() + "\n");
    }
}

void w3cLog::log(const uniString::utf8& clientAddress, const uniString::utf8& clientHost,
                 unsigned long, const uniString::utf8& title, const uniString::utf8& userAgent,
                 uint64_t bytes, long seconds, int rate) {
    log(clientAddress, clientHost, title, userAgent, bytes, seconds, rate);
}

int w3cLog::rate(uint64_t bytes, long seconds) {
    if (seconds < 1) {
        return 0;
    }
    return static_cast<int>(bytes * 8 / static_cast<uint64_t>(seconds));
}
