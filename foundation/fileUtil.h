// File-name arithmetic (path, stem, suffix) and thin wrappers over the file system. Names
// are bytes: a utf8 name reaches the system through hideAsString unconverted. Stateless;
// any thread. The working directory is read here, never changed.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <vector>

namespace fileUtil {

// The searches below cover the whole name: a dot in a directory name counts too.

// The name up to the last occurrence of the separator; the whole name without one.
template <typename T> T stripSuffix(T const& name, std::common_type_t<T> const& separator) {
    auto const at = name.rfind(separator);
    return at == T::npos ? name : T(name.begin(), name.begin() + at);
}

template <typename T> T stripSuffix(T const& name) {
    return stripSuffix(name, T("."));
}

// The text from one element past the start of the last separator; empty without one.
template <typename T> T getSuffix(T const& name, std::common_type_t<T> const& separator) {
    auto const at = name.rfind(separator);
    return at == T::npos ? T() : T(name.begin() + at + 1, name.end());
}

template <typename T> T getSuffix(T const& name) {
    return getSuffix(name, T("."));
}

// The text after the last element that is one of the separator characters.
template <typename T> T stripPath(T const& path, std::common_type_t<T> const& separators) {
    auto const at = path.find_last_of(separators);
    return at == T::npos ? path : T(path.begin() + at + 1, path.end());
}

// The size from stat, whole (files of 4 GB and more included); 0 when stat fails.
std::uint64_t fileSize(uniString::utf8 const& name);

// True when stat succeeds (directories included).
bool fileExists(uniString::utf8 const& name);
bool fileExists(std::string const& name);
bool fileExists(char const* name);

// unlink's result (0 or -1).
int unlink(uniString::utf8 const& name);

// The C library fopen; null on failure, never throws.
FILE* fopen(uniString::utf8 const& name, char const* mode);

// Why this process must not take the file as its own: it belongs to another user (root aside),
// or its group or others may write it, so that someone else could have prepared what it holds
// or could change it later. Empty when neither holds. With groupMayWrite, the group's write bit
// is accepted (a file shared with the server's own group, as log files are).
std::string foreignFileReason(struct stat const& info, bool groupMayWrite = false);
// The same for the regular file a name leads to (a symbolic link followed); empty when there is
// none.
std::string foreignFileReason(std::string const& name);

// Opens the file for writing, creating it with the mode (less the umask) when it is missing,
// without following a symbolic link and only when it is a regular file of this process's own
// (foreignFileReason): a link or a FIFO planted in its place cannot send the writes elsewhere or
// hold the caller up, and a file someone else prepared is not taken over. extraFlags adds open
// flags such as O_APPEND or O_EXCL. The descriptor (close-on-exec, blocking), or -1 with errno
// set and, when refusal is given, the reason a file that was opened had to be refused (empty
// for other failures); never throws.
int openRegularFileForWriting(std::string const& name, int extraFlags, unsigned mode,
                              std::string* refusal = nullptr, bool groupMayWrite = false);

// The names glob finds, in directory order; empty on no match or any glob error.
std::vector<std::string> directoryFileList(std::string const& pattern);

// The working directory ending in "/"; throws when getcwd fails.
std::string getCurrentWorkingDirectory();

// The whole content of a file; throws for an empty name or a file that does not open.
std::string readWholeFile(std::string const& name);

// The name with every symbolic link, "." and ".." resolved (realpath); the name itself when it
// cannot be resolved (a missing file, say). Never throws.
std::string realPath(std::string const& name);

} // namespace fileUtil
