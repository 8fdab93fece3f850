// Intro and backup files: loading, and the shared copies handed to listeners.
// Runs on the creating source's thread (load), the Quillon source's (replace) and any
// listener's (copies); every access holds the record's own lock, a load also the cache's.
#include "service/stream/specialFileData.h"

#include "config/config.h"
#include "foundation/fileUtil.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"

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
    std::vector<unsigned char> buffer(size);
    if (fseeko(file.get(), 0, SEEK_SET) != 0 ||
        std::fread(buffer.data(), 1, buffer.size(), file.get()) != buffer.size()) {
        logError(prefix + " Error reading " + m_name + " file " + path);
        return;
    }
    logInfo(prefix + m_name + " file " + path + " loaded. " + stringUtil::tos(size) + " bytes.");
    // The file that was read, whatever name led to it; a file whose identity cannot be had is
    // this record's alone.
    struct stat onDisk {};
    if (m_cache != nullptr && fstat(fileno(file.get()), &onDisk) == 0) {
        m_content = m_cache->share({onDisk.st_dev, onDisk.st_ino, maxPayloadSize, dataType},
                                   std::move(buffer));
        return;
    }
    m_content = specialFileContent_t::make(std::move(buffer), maxPayloadSize, dataType);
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
