// File-system wrappers of fileUtil: size, existence, removal, opening, wildcard lists, the
// working directory, whole-file reads and real paths. Called from any thread; touches only the
// files named by the caller.
#include "foundation/fileUtil.h"

#include "foundation/throwEx.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileUtil {

std::uint64_t fileSize(uniString::utf8 const& name) {
    struct stat info;
    if (::stat(name.hideAsString().c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

bool fileExists(uniString::utf8 const& name) {
    return fileExists(name.hideAsString());
}

bool fileExists(std::string const& name) {
    struct stat info;
    return ::stat(name.c_str(), &info) == 0;
}

bool fileExists(char const* name) {
    return name && fileExists(std::string(name));
}

int unlink(uniString::utf8 const& name) {
    return ::unlink(name.hideAsString().c_str());
}

FILE* fopen(uniString::utf8 const& name, char const* mode) {
    return ::fopen(name.hideAsString().c_str(), mode);
}

// O_NONBLOCK only for the open itself: a planted FIFO must fail at once instead of waiting for
// a reader; it is refused afterwards as not a regular file.
int openRegularFileForWriting(std::string const& name, int extraFlags, unsigned mode) {
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags,
               static_cast<mode_t>(mode));
    if (fd == -1) {
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

std::vector<std::string> directoryFileList(std::string const& pattern) {
    std::vector<std::string> result;
    glob_t found = {};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            result.emplace_back(found.gl_pathv[i]);
        }
    }
    ::globfree(&found);
    return result;
}

std::string getCurrentWorkingDirectory() {
    constexpr std::size_t bufferSize = 2047;
    char buffer[bufferSize];
    if (!::getcwd(buffer, bufferSize)) {
        throwEx<std::runtime_error>("Could not get current working directory");
    }
    std::string directory(buffer);
    if (!directory.empty() && directory.back() != '/') {
        directory += '/';
    }
    return directory;
}

std::string readWholeFile(std::string const& name) {
    if (name.empty()) {
        throwEx<std::runtime_error>("File name is empty");
    }
    std::ifstream in(name.c_str(), std::ios::in);
    if (!in.is_open()) {
        throwEx<std::runtime_error>("Failed to open " + name);
    }
    std::string content;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // A name that opens but cannot be read (a directory) is no file to read either.
    if (in.bad()) {
        throwEx<std::runtime_error>("Failed to open " + name);
    }
    return content;
}

std::string realPath(std::string const& name) {
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (!resolved) {
        return name;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

} // namespace fileUtil
