// Intro and backup files: loading, and the shared copies handed to listeners.
// Runs on the creating source's thread (load), the Quillon source's (replace) and any
// listener's (copies); every access holds the record's own lock, a load also the cache's.
#include "service/stream/specialFileData.h"

#include "config/config.h"
#include "foundation/fileUtil.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <sys/stat.h>

namespace streamDataTypes {

namespace {

std::shared_ptr<specialFileContent_t const> const& noContent() {
    static auto const empty = std::make_shared<specialFileContent_t const>();
    return empty;
}

// Closes the file when the load ends, whichever way.
struct fileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// The piece a file is compared in against the content held for it.
constexpr size_t comparePieceSize = 65536;

enum class fileComparison { same, differs, readError };

// Reads the file from its start in pieces and compares it with the bytes (of the file's size):
// a file that is still what was loaded before costs no buffer of its own, which the allocator
// would keep after the load.
fileComparison compareFromStart(FILE* file, std::vector<unsigned char> const& bytes) {
    if (fseeko(file, 0, SEEK_SET) != 0) {
        return fileComparison::readError;
    }
    std::vector<unsigned char> piece(std::min(comparePieceSize, bytes.size()));
    for (size_t at = 0; at < bytes.size();) {
        size_t const want = std::min(piece.size(), bytes.size() - at);
        if (std::fread(piece.data(), 1, want, file) != want) {
            return fileComparison::readError;
        }
        if (std::memcmp(piece.data(), bytes.data() + at, want) != 0) {
            return fileComparison::differs;
        }
        at += want;
    }
    return fileComparison::same;
}

} // namespace

specialFileData::specialFileData(std::string const& name, specialFileCache* cache)
    : m_name(name), m_cache(cache), m_content(noContent()) {}

specialFileData::~specialFileData() {
    stackLock guard(m_lock);
    m_content.reset();
}

std::string specialFileData::identity() const {
    return stringUtil::tos(static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
}

uniString::utf8 specialFileData::_fileNameFromTemplate(uniString::utf8 const& nameTemplate,
                                                       int value) {
    uniString::utf8 const marker("%d");
    auto const at = nameTemplate.find(marker);
    if (at == uniString::utf8::npos) {
        return nameTemplate;
    }
    uniString::utf8 result(nameTemplate.substr(0, at));
    result += stringUtil::tos(value);
    result += uniString::utf8(nameTemplate.substr(at + marker.size()));
    return result;
}

namespace {

// Why the file cannot be opened for reading; empty when it can.
std::string unreadableReason(uniString::utf8 const& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fileUtil::fopen(path, "rb"), &std::fclose);
    return file ? std::string() : std::string(std::strerror(errno));
}

void warnIfUnreadable(std::string const& section, uniString::utf8 const& path, char const* kind,
                      std::string const& owner) {
    if (path.empty() || path.find(uniString::utf8("%d")) != uniString::utf8::npos) {
        return;
    }
    std::string const reason = unreadableReason(path);
    if (!reason.empty()) {
        logWarning(section + owner + " " + kind + " file `" + path.hideAsString() +
                   "' cannot be read: " + reason);
    }
}

} // namespace

void specialFileData::warnAboutUnreadableFiles(std::string const& section) {
    warnIfUnreadable(section, globalConfig.introFile(), "intro", "Every stream's (introfile)");
    warnIfUnreadable(section, globalConfig.backupFile(), "backup", "Every stream's (backupfile)");
    for (auto const& entry : globalConfig.getStreamConfigs()) {
        unsigned long const id = entry.first;
        std::string const owner = "Stream " + std::to_string(id) + "'s";
        if (globalConfig.read_stream_introFile(id)) {
            warnIfUnreadable(section, globalConfig.stream_introFile(id), "intro", owner);
        }
        if (globalConfig.read_stream_backupFile(id)) {
            warnIfUnreadable(section, globalConfig.stream_backupFile(id), "backup", owner);
        }
    }
}

void specialFileData::loadFromFile(uniString::utf8 const& nameTemplate, int bitrate,
                                   int maxPayloadSize, int dataType) {
    stackLock guard(m_lock);
    m_content = noContent();

    uniString::utf8 const path = _fileNameFromTemplate(nameTemplate, bitrate);
    if (path.empty()) {
        return;
    }
    std::string const prefix = identity() + " loadFromFile";
    std::unique_ptr<FILE, fileCloser> file(fileUtil::fopen(path, "rb"));
    if (!file) {
        logError(prefix + " Could not open " + m_name + " file " + path);
        return;
    }
    if (fseeko(file.get(), 0, SEEK_END) != 0) {
        logError(prefix + " Could not seek to end of " + m_name + " file " + path);
        return;
    }
    off_t const end = ftello(file.get());
    unsigned long long const size = end < 0 ? 0 : static_cast<unsigned long long>(end);
    if (size == 0 || size > globalConfig.maxSpecialFileSize()) {
        logError(prefix + " " + m_name + " " + path + " has bad size (" + stringUtil::tos(size) +
                 ").");
        return;
    }
    content_t const content = _readContent(file.get(), size, maxPayloadSize, dataType);
    if (!content) {
        logError(prefix + " Error reading " + m_name + " file " + path);
        return;
    }
    logInfo(prefix + m_name + " file " + path + " loaded. " + stringUtil::tos(size) + " bytes.");
    m_content = content;
}

specialFileData::content_t specialFileData::_readContent(FILE* file, size_t size,
                                                         int maxPayloadSize, int dataType) const {
    // The file that is read, whatever name led to it; a file whose identity cannot be had is
    // this record's alone.
    struct stat onDisk {};
    bool const shared = m_cache != nullptr && fstat(fileno(file), &onDisk) == 0;
    specialFileCache::key_t const key{onDisk.st_dev, onDisk.st_ino, maxPayloadSize, dataType};
    content_t const held = shared ? m_cache->find(key) : nullptr;
    if (held && held->raw.size() == size) {
        fileComparison const compared = compareFromStart(file, held->raw);
        if (compared != fileComparison::differs) {
            return compared == fileComparison::same ? held : nullptr;
        }
    }
    std::vector<unsigned char> buffer(size);
    if (fseeko(file, 0, SEEK_SET) != 0 || std::fread(buffer.data(), 1, size, file) != size) {
        return nullptr;
    }
    return shared ? m_cache->share(key, std::move(buffer))
                  : specialFileContent_t::make(std::move(buffer), maxPayloadSize, dataType);
}

void specialFileData::replaceData(std::vector<unsigned char> const& bytes, int maxPayloadSize,
                                  int dataType) {
    content_t content = specialFileContent_t::make(bytes, maxPayloadSize, dataType);
    stackLock guard(m_lock);
    m_content = std::move(content);
}

void specialFileData::getKx1Data(std::vector<unsigned char>& out) const {
    stackLock guard(m_lock);
    out = m_content->raw;
}

void specialFileData::getKx2Data(std::vector<unsigned char>& out) const {
    stackLock guard(m_lock);
    out = m_content->messages;
}

// Each form shares the content's ownership (the aliasing constructor): a listener that holds
// one form keeps the content, and so the cache's entry for it, alive.
specialFileData::shared_bytes specialFileData::kx1Data() const {
    stackLock guard(m_lock);
    return shared_bytes(m_content, &m_content->raw);
}

specialFileData::shared_bytes specialFileData::kx2Data() const {
    stackLock guard(m_lock);
    return shared_bytes(m_content, &m_content->messages);
}

} // namespace streamDataTypes
