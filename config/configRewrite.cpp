// Changing a loaded configuration: setOption (one server-wide option by key, or a pending
// change for the deferred ones) and rewriteConfigFile (every option back to the loaded file).
// setOption runs on the main thread at start-up and on a network thread for the reload; the
// rewrite on the main thread at shutdown. Both hold the configuration lock.
//
// The rewrite never truncates the file in place: it writes a temporary file beside it, flushes
// it to disk and renames it over the original, so a failure at any step leaves the old file
// whole. The new file keeps the old one's mode (0600 for a new file: it holds passwords).
#include "config/config.h"

#include "foundation/fileUtil.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t newFileMode = 0600;

std::string errorText(int error) {
    char buffer[256] = {0};
    // The GNU form returns the text, which may or may not be the buffer.
    return std::string(strerror_r(error, buffer, sizeof buffer));
}

// One line: key "=" value and the line end; a short write throws.
void writeOption(uniString::utf8 const& key, uniString::utf8 const& value, std::FILE* file,
                 std::string const& name) {
    std::string const line = key.hideAsString() + "=" + value.hideAsString() + stringUtil::eol();
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
        throwEx<std::runtime_error>("I/O error writing to file " + name);
    }
}

// A temporary file beside the target, removed on destruction unless it was renamed.
class temporaryFile {
public:
    explicit temporaryFile(std::string const& target) : m_name(target + ".XXXXXX") {
        int const fd = ::mkstemp(&m_name[0]);
        if (fd < 0) {
            throwEx<std::runtime_error>("Cannot open config file " + target + " for writing (" +
                                        errorText(errno) + ")");
        }
        m_file = ::fdopen(fd, "wb");
        if (!m_file) {
            ::close(fd);
            ::unlink(m_name.c_str());
            throwEx<std::runtime_error>("Cannot open config file " + target + " for writing");
        }
    }
    temporaryFile(temporaryFile const&) = delete;
    temporaryFile& operator=(temporaryFile const&) = delete;
    ~temporaryFile() {
        if (m_file) {
            std::fclose(m_file);
        }
        if (!m_renamed) {
            ::unlink(m_name.c_str());
        }
    }

    std::FILE* file() const { return m_file; }

    // Gives the file the target's mode (and, where allowed, its owner).
    void copyAttributesOf(std::string const& target) {
        struct stat old;
        mode_t mode = newFileMode;
        if (::stat(target.c_str(), &old) == 0) {
            mode = old.st_mode & 07777;
            // Keeping the owner only works for a privileged process; otherwise it stays ours.
            (void)!::fchown(::fileno(m_file), old.st_uid, old.st_gid);
        }
        if (::fchmod(::fileno(m_file), mode) != 0) {
            throwEx<std::runtime_error>("Could not set the mode of " + m_name + " (" +
                                        errorText(errno) + ")");
        }
    }

    // Flushes to disk, closes and renames over the target.
    void commit(std::string const& target) {
        if (std::fflush(m_file) != 0 || ::fsync(::fileno(m_file)) != 0) {
            throwEx<std::runtime_error>("I/O error writing to file " + m_name);
        }
        std::FILE* const file = m_file;
        m_file = nullptr;
        if (std::fclose(file) != 0) {
            throwEx<std::runtime_error>("I/O error writing to file " + m_name);
        }
        if (::rename(m_name.c_str(), target.c_str()) != 0) {
            throwEx<std::runtime_error>("Could not replace " + target + " (" + errorText(errno) +
                                        ")");
        }
        m_renamed = true;
    }

private:
    std::string m_name;
    std::FILE* m_file = nullptr;
    bool m_renamed = false;
};

} // namespace

void config::setOptionText(uniString::utf8 key, uniString::utf8 value) {
    stackLock hold(m_lock);
    auto const found = m_optionTable.find(key);
    if (found == m_optionTable.end()) {
        throwEx<std::runtime_error>("Unknown option " + key);
    }
    accessor_t const& entry = found->second;
    if (entry.kind != standardOption) {
        throwEx<std::runtime_error>("The option " + key + " is not a standard option");
    }
    if ((this->*entry.fetch)(0) == value) {
        return;
    }
    if (entry.deferred) {
        m_pendingChanges[key] = value;
        return;
    }
    (this->*entry.assign)(0, value);
    entry.callback();
}

// Keys in the table's byte order. A per-stream option gives one line per stream position set
// for a stream (key_N); positions that only pad the list, and position 0, which is no stream,
// are left out, so that reading the file back gives the same values and the same per-stream
// fallbacks to the server-wide options.
void config::writeOptions(std::FILE* file, std::string const& name) const {
    std::map<uniString::utf8, uniString::utf8> pending(m_pendingChanges);
    for (auto const& option : m_optionTable) {
        uniString::utf8 const& key = option.first;
        accessor_t const& entry = option.second;
        if (key == "include") {
            continue;
        }
        auto const change = pending.find(key);
        if (change != pending.end()) {
            writeOption(key, change->second, file, name);
            pending.erase(change);
            continue;
        }
        if (!(this->*entry.multi)()) {
            writeOption(key, (this->*entry.fetch)(0), file, name);
            continue;
        }
        auto const isSet = m_readTable.at(key);
        unsigned long const count = (this->*entry.count)();
        for (unsigned long i = 1; i < count; ++i) {
            if ((this->*isSet)(i)) {
                writeOption(key + "_" + stringUtil::tos(i), (this->*entry.fetch)(i), file, name);
            }
        }
    }
}

void config::rewriteConfigFile() {
    postLogMessage(ZELT_logger::message::makeInfo("[CONFIG] Rewriting config file"));
    stackLock hold(m_lock);
    std::string const path = _confFile().hideAsString();
    try {
        if (path.empty()) {
            throwEx<std::runtime_error>("Cannot open config file " + path + " for writing");
        }
        // The rewrite replaces a symbolic link's target, so the link stays as it was.
        std::string const target = fileUtil::realPath(path);
        temporaryFile replacement(target);
        replacement.copyAttributesOf(target);
        writeOptions(replacement.file(), path);
        replacement.commit(target);
    } catch (std::exception const& failure) {
        postLogMessage(ZELT_logger::message::makeError(
            uniString::utf8("[CONFIG] Could not rewrite config file: ") + failure.what()));
    }
}
