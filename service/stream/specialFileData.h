// The intro or backup file of a stream (streamData::specialFileData): the file's bytes as v1
// listeners receive them and the same bytes cut into Quillon messages for Quillon 2 listeners.
// Loaded from disk when the stream is built (the creating source's thread); a Quillon 2 source
// may replace it later while listeners on any thread copy it. Each record has its own lock;
// under it a load takes the cache's, which takes no other (the logger's queue aside).
//
// The content is held as an immutable shared copy: a listener's copy is a reference to the
// bytes, never a copy of them, and a replacement swaps in new bytes without touching the old.
// A record given a cache shares what it loads from disk with every other record that loads the
// same file with the same cutting (specialFileCache); an upload is its own stream's alone.
#pragma once

#include "foundation/threading.h"
#include "foundation/uniString.h"
#include "service/stream/specialFileCache.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace streamDataTypes {

class specialFileData {
public:
    typedef std::shared_ptr<std::vector<unsigned char> const> shared_bytes;

    // The cache the record shares its loads through; without one it keeps its own.
    explicit specialFileData(std::string const& name, specialFileCache* cache = nullptr);
    ~specialFileData();
    specialFileData(specialFileData const&) = delete;
    specialFileData& operator=(specialFileData const&) = delete;

    // Warns (each line beginning with section) about every intro or backup file the
    // configuration names that cannot be read now, with the stream it is for and the system's
    // reason: streams load them only when their source connects. A name holding "%d" depends on
    // the source's bit rate and is looked at then.
    static void warnAboutUnreadableFiles(std::string const& section);

    // Replaces the content with the file the template names for this bitrate (the first "%d"
    // becomes the bitrate). Failures are logged and leave the record empty. The file is read
    // whole each time; the content held for it is shared when the bytes are the same.
    void loadFromFile(uniString::utf8 const& nameTemplate, int bitrate, int maxPayloadSize,
                      int dataType);

    // Replaces the content with uploaded bytes: this record's own, shared with no other.
    void replaceData(std::vector<unsigned char> const& bytes, int maxPayloadSize, int dataType);

    // The raw bytes (v1 and RTMP listeners) or the Quillon message form (Quillon 2 listeners).
    void getKx1Data(std::vector<unsigned char>& out) const;
    void getKx2Data(std::vector<unsigned char>& out) const;
    // The same without copying the bytes; never null (empty when there is no file). Each holds
    // the whole content alive, so the cache shares it while any listener still sends it.
    shared_bytes kx1Data() const;
    shared_bytes kx2Data() const;

    std::string const& name() const { return m_name; }

    // The template with its first "%d" replaced by the number.
    static uniString::utf8 _fileNameFromTemplate(uniString::utf8 const& nameTemplate, int value);

private:
    typedef specialFileCache::content_t content_t;

    // The file's bytes (its size measured) as a content: the one held for the file when the bytes
    // are the same, else a new one. Null when the file cannot be read.
    content_t _readContent(FILE* file, size_t size, int maxPayloadSize, int dataType) const;
    std::string identity() const;

    std::string const m_name;
    specialFileCache* const m_cache;
    mutable ZELT_namespace::mutex m_lock;
    content_t m_content; // never null
};

} // namespace streamDataTypes
