// Address rule, list file reading and replacement, and the shared log texts of the ban and
// reserved-IP lists. Runs on the caller's thread under the calling list's lock; touches only
// the named file and its temporary neighbour.
#include "service/lists/accessListSupport.h"

#include "foundation/fileUtil.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace accessListSupport {

namespace {

// A longer line arrives as several lines.
constexpr int lineBufferSize = 4096;

// A new list file may be read by the server's group, not by everyone.
constexpr unsigned listFileMode = 0640;

struct fileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string errorText(int error) {
    char buffer[256] = {};
    return std::string(strerror_r(error, buffer, sizeof(buffer)));
}

// Writes everything or reports false.
bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// One line of a list file as the lists read it: a line beginning with the UTF-8 byte-order
// mark loses it, then leading and trailing white space go.
std::string cleanLine(const char* line) {
    std::string text(line);
    static const std::string byteOrderMark("\xEF\xBB\xBF");
    if (text.compare(0, byteOrderMark.size(), byteOrderMark) == 0) {
        text.erase(0, byteOrderMark.size());
    }
    return stringUtil::stripWhitespace(text);
}

// The texts of the errors replaceFile throws (tagged_error).
struct fileErrors_t {
    std::string open;    // the temporary file cannot be made
    std::string write;   // a short write
    std::string replace; // the rename or the deletion failed; the reason is appended
};

void replaceFile(const std::string& path, const std::string& bytes, const fileErrors_t& errors) {
    // Only a regular file is replaced: a link planted in its place is neither followed nor
    // swapped for a file of our own.
    struct stat old {};
    const bool exists = ::lstat(path.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        throwEx<tagged_error>(errors.open);
    }
    if (bytes.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            throwEx<tagged_error>(errors.replace + errorText(errno));
        }
        return;
    }
    // A fresh temporary file: whatever stood under its name (a link, a file someone else
    // prepared) is removed first, and O_EXCL refuses one put back in between.
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = fileUtil::openRegularFileForWriting(temporary, O_EXCL, listFileMode);
    if (fd < 0) {
        throwEx<tagged_error>(errors.open);
    }
    if (exists) {
        ::fchmod(fd, old.st_mode & 07777);
    }
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.c_str());
        throwEx<tagged_error>(errors.write);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throwEx<tagged_error>(errors.replace + errorText(error));
    }
}

// A list file someone else could have written is neither read nor replaced.
void refuseForeignFile(const std::string& name, const listTexts_t& texts) {
    const std::string reason = fileUtil::foreignFileReason(name);
    if (!reason.empty()) {
        throwEx<tagged_error>(texts.foreignFile + name + ": " + reason);
    }
}

} // namespace

bool parseAddress(const uniString::utf8& text, uint32_t& hostOrder, uniString::utf8& canonical) {
    in_addr address{};
    if (inet_pton(AF_INET, text.hideAsString().c_str(), &address) != 1) {
        return false;
    }
    const uint32_t value = ntohl(address.s_addr);
    if (value == 0 || value == 0xFFFFFFFFu) {
        return false;
    }
    char dotted[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, dotted, sizeof(dotted)) == nullptr) {
        return false;
    }
    hostOrder = value;
    canonical = uniString::utf8(dotted);
    return true;
}

namespace detail {

bool logFailure(const std::function<void()>& work) {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        logError(e.what());
        return false;
    }
}

void requireFileName(const uniString::utf8& file, const listTexts_t& texts) {
    if (file.empty()) {
        throwEx<tagged_error>(texts.noFile);
    }
}

bool readLines(const uniString::utf8& file, const listTexts_t& texts,
               const std::function<void(const std::string& line, unsigned long number)>& take) {
    const std::string name = file.hideAsString();
    // O_NONBLOCK for the open only: a FIFO (or a device) at the path must not hold the start or
    // a network thread until someone writes to it; it is refused as not a regular file.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    std::unique_ptr<std::FILE, fileCloser> in(::fdopen(fd, "rb"));
    if (!in) {
        ::close(fd);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        throwEx<tagged_error>(texts.foreignFile + name + ": not a regular file");
    }
    const std::string reason = fileUtil::foreignFileReason(info);
    if (!reason.empty()) {
        throwEx<tagged_error>(texts.foreignFile + name + ": " + reason);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    unsigned long number = 0;
    char buffer[lineBufferSize];
    while (std::fgets(buffer, sizeof(buffer), in.get()) != nullptr) {
        take(cleanLine(buffer), ++number);
    }
    if (std::ferror(in.get())) {
        throwEx<tagged_error>(texts.readError + file);
    }
    return true;
}

void writeListFile(const uniString::utf8& file, const std::string& bytes,
                   const listTexts_t& texts) {
    const std::string name = file.hideAsString();
    refuseForeignFile(name, texts);
    replaceFile(name, bytes,
                {texts.openError + name + " for writing", texts.writeError,
                 texts.replaceError + name + " because "});
}

uniString::utf8 loadedText(const listTexts_t& texts, unsigned long count, unsigned long sid) {
    return texts.loaded + stringUtil::tos(count) + " IP" + (count == 1 ? "" : "'s") + " (" +
           stringUtil::tos(sid) + ")";
}

uniString::utf8 notSavedText(const listTexts_t& texts, const uniString::utf8& file,
                             unsigned long sid) {
    return texts.notSaved + file + " not saved because list (" + stringUtil::tos(sid) +
           ") did not load cleanly";
}

} // namespace detail

} // namespace accessListSupport
