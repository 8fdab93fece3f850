// The loaded intro and backup files shared between streams, and their message cutting.
// Runs on the creating source's thread (a stream's loads) and the Quillon source's (an upload
// cut for its own stream); the cache's map is touched only under its lock.
#include "service/stream/specialFileCache.h"

#include "service/stream/quilMessage.h"

#include <iterator>
#include <utility>

namespace streamDataTypes {

std::shared_ptr<specialFileContent_t const>
specialFileContent_t::make(std::vector<unsigned char> bytes, int maxPayloadSize, int dataType) {
    auto content = std::make_shared<specialFileContent_t>();
    if (maxPayloadSize > 0) {
        unsigned long const max = static_cast<unsigned long>(maxPayloadSize);
        std::vector<unsigned char>& messages = content->messages;
        messages.reserve(bytes.size() + (bytes.size() / max + 1) * quilFrameOverhead);
        unsigned long left = bytes.size();
        while (left != 0) {
            left = appendQuilMessage(bytes.data() + (bytes.size() - left), left, max, dataType,
                                     messages);
        }
    }
    content->raw = std::move(bytes);
    return content;
}

specialFileCache::content_t specialFileCache::find(key_t const& key) {
    stackLock guard(m_lock);
    _forgetFreed();
    auto const found = m_files.find(key);
    return found == m_files.end() ? nullptr : found->second.lock();
}

specialFileCache::content_t specialFileCache::share(key_t const& key,
                                                    std::vector<unsigned char> bytes) {
    stackLock guard(m_lock);
    _forgetFreed();
    auto const found = m_files.find(key);
    if (found != m_files.end()) {
        content_t held = found->second.lock();
        if (held && held->raw == bytes) {
            return held;
        }
    }
    content_t made = specialFileContent_t::make(std::move(bytes), key.maxPayloadSize, key.dataType);
    m_files[key] = made;
    return made;
}

// Entries whose content every holder has let go; the map stays as small as the files in use.
void specialFileCache::_forgetFreed() {
    for (auto it = m_files.begin(); it != m_files.end();) {
        it = it->second.expired() ? m_files.erase(it) : std::next(it);
    }
}

} // namespace streamDataTypes
