// Address rule, line cleaning and file replacement for the ban and reserved-IP lists. Runs on
// the caller's thread under the caller's list lock; touches only the named file and its
// temporary neighbour.
#include "service/accessListSupport.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace accessListSupport {

namespace {

// This strerror_r is the GNU form: it returns a pointer to the text, which need not lie in buffer,
// so the returned pointer is used.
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
        // A write of 0 bytes also counts as a failure; otherwise the loop could repeat without
        // progress.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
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

std::string cleanLine(const char* line) {
    std::string text(line);
    static const std::string byteOrderMark("\xEF\xBB\xBF");
    if (text.compare(0, byteOrderMark.size(), byteOrderMark) == 0) {
        text.erase(0, byteOrderMark.size());
    }
    return stringUtil::stripWhitespace(text);
}

void replaceFile(const std::string& path, const std::string& bytes, const fileErrors_t& errors) {
    if (bytes.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            throwEx<tagged_error>(errors.replace + errorText(errno));
        }
        return;
    }
    // The temporary file sits in the same directory because rename cannot cross file systems.
    const std::string temporary = path + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        throwEx<tagged_error>(errors.open);
    }
    // The mode passed to open is cut by the umask, so an existing file's permission bits are
    // copied explicitly.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
        ::fchmod(fd, old.st_mode & 07777);
    }
    // The data is synced before the rename, so that the name never moves to contents that have not
    // reached the disk.
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close comes first in the condition, so the descriptor is released after a failed write too;
    // an error from close itself also counts as a failed write.
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.c_str());
        throwEx<tagged_error>(errors.write);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is kept here because the unlink may overwrite it.
        const int error = errno;
        ::unlink(temporary.c_str());
        throwEx<tagged_error>(errors.replace + errorText(error));
    }
}

} // namespace accessListSupport
