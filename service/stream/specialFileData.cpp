// Intro and backup files: loading, message cutting and the shared copies handed to listeners.
// Runs on the creating source's thread (load), the Quillon source's (replace) and any
// listener's (copies); every access holds the record's own lock.
#include "service/stream/specialFileData.h"

#include "config/config.h"
#include "foundation/fileUtil.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "service/stream/quilMessage.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace streamDataTypes {

namespace {

std::shared_ptr<std::vector<unsigned char> const> noBytes() {
    static auto const empty = std::make_shared<std::vector<unsigned char> const>();
    return empty;
}

// Closes the file when the load ends, whichever way.
struct fileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

specialFileData::specialFileData(std::string const& name)
    : m_name(name), m_raw(noBytes()), m_messages(noBytes()) {}

specialFileData::~specialFileData() {
    stackLock guard(m_lock);
    m_raw.reset();
    m_messages.reset();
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
    m_raw = noBytes();
    m_messages = noBytes();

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
    _setData(buffer, maxPayloadSize, dataType);
}

void specialFileData::replaceData(std::vector<unsigned char> const& bytes, int maxPayloadSize,
                                  int dataType) {
    stackLock guard(m_lock);
    _setData(bytes, maxPayloadSize, dataType);
}

void specialFileData::_setData(std::vector<unsigned char> const& bytes, int maxPayloadSize,
                               int dataType) {
    auto messages = std::make_shared<std::vector<unsigned char>>();
    // A maximum of 0 or less leaves no way to cut the bytes: the message form stays empty.
    if (maxPayloadSize > 0) {
        unsigned long const max = static_cast<unsigned long>(maxPayloadSize);
        messages->reserve(bytes.size() + (bytes.size() / max + 1) * quilFrameOverhead);
        unsigned long left = bytes.size();
        while (left != 0) {
            left = appendQuilMessage(bytes.data() + (bytes.size() - left), left, max, dataType,
                                     *messages);
        }
    }
    m_raw = std::make_shared<std::vector<unsigned char> const>(bytes);
    m_messages = std::move(messages);
}

void specialFileData::getKx1Data(std::vector<unsigned char>& out) const {
    stackLock guard(m_lock);
    out = *m_raw;
}

void specialFileData::getKx2Data(std::vector<unsigned char>& out) const {
    stackLock guard(m_lock);
    out = *m_messages;
}

specialFileData::shared_bytes specialFileData::kx1Data() const {
    stackLock guard(m_lock);
    return m_raw;
}

specialFileData::shared_bytes specialFileData::kx2Data() const {
    stackLock guard(m_lock);
    return m_messages;
}

} // namespace streamDataTypes
