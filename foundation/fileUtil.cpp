// File-system wrappers of fileUtil: size, existence, removal, opening, wildcard lists, the
// working directory, whole-file reads and real paths, and whether a file is this process's own.
// Called from any thread; touches only the files named by the caller.
#include "foundation/fileUtil.h"

#include "foundation/throwEx.h"

#include <cerrno>
#include <cstdio>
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

std::string foreignFileReason(struct stat const& info, bool groupMayWrite) {
    // A file of root's is not someone else's doing: root can change any file anyway.
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return "it belongs to user " + std::to_string(info.st_uid) +
               ", not to this server's user " + std::to_string(::geteuid());
    }
    const mode_t refusedBits = groupMayWrite ? S_IWOTH : (S_IWGRP | S_IWOTH);
    if ((info.st_mode & refusedBits) != 0) {
        char mode[8] = {};
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string(groupMayWrite ? "others may write it (mode "
                                         : "its group or others may write it (mode ") +
               mode + ")";
    }
    return std::string();
}

std::string foreignFileReason(std::string const& name) {
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? foreignFileReason(info)
                                                                     : std::string();
}

// O_NONBLOCK only for the open itself: a planted FIFO must fail at once instead of waiting for
// a reader; it is refused afterwards as not a regular file.
int openRegularFileForWriting(std::string const& name, int extraFlags, unsigned mode,
                              std::string* refusal, bool groupMayWrite) {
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
    const std::string reason = foreignFileReason(info, groupMayWrite);
    if (!reason.empty()) {
        ::close(fd);
        if (refusal) {
            *refusal = reason;
        }
        errno = EPERM;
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
