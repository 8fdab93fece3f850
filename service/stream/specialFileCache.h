// specialFileCache: the intro and backup files loaded from disk, held once for all the streams
// that load the same file with the same cutting. Owned by the stream registry; each stream's
// intro and backup records share their loads through it. A load first asks for the content held
// for its file and cutting and, when the file's bytes still equal it, takes it; otherwise it
// hands its freshly read bytes in and gets a new content made from them (which later loads then
// share), or the one another load made from the same bytes meanwhile.
//
// The cache holds weak references only: a content lives while a stream or a listener holds it
// and is freed when the last lets it go. A file changed on disk gives the next load new content;
// the streams that loaded it before keep theirs.
//
// Threads: the creating source's (loads run while a stream is built). The cache has its own
// lock, taken under a record's lock, and takes no other (the logger's queue aside).
#pragma once

#include "foundation/threading.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace streamDataTypes {

// One intro or backup file in both forms, never changed once made: the bytes as v1 and RTMP
// listeners send them, and the same bytes cut into Quillon messages for Quillon 2 listeners.
struct specialFileContent_t {
    std::vector<unsigned char> raw;
    std::vector<unsigned char> messages;

    // The content of those bytes, cut into messages of at most maxPayloadSize payload bytes of
    // that data type. A maximum of 0 or less leaves no way to cut them: the message form stays
    // empty.
    static std::shared_ptr<specialFileContent_t const> make(std::vector<unsigned char> bytes,
                                                            int maxPayloadSize, int dataType);
};

class specialFileCache {
public:
    typedef std::shared_ptr<specialFileContent_t const> content_t;

    // Which file a load read (its device and inode, so that every name of a file is one file)
    // and how its messages are cut.
    struct key_t {
        dev_t device;
        ino_t inode;
        int maxPayloadSize;
        int dataType;
        bool operator<(key_t const& other) const {
            return std::tie(device, inode, maxPayloadSize, dataType) <
                   std::tie(other.device, other.inode, other.maxPayloadSize, other.dataType);
        }
    };

    specialFileCache() = default;
    specialFileCache(specialFileCache const&) = delete;
    specialFileCache& operator=(specialFileCache const&) = delete;

    // The content someone still holds for that file and cutting, or null: a load compares the
    // file with it before it reads the file into a buffer of its own.
    content_t find(key_t const& key);
    // The content held for that file and cutting when its bytes equal these; otherwise a new
    // content of these bytes, held for the loads that follow.
    content_t share(key_t const& key, std::vector<unsigned char> bytes);

private:
    void _forgetFreed();

    mutable ZELT_namespace::mutex m_lock;
    std::map<key_t, std::weak_ptr<specialFileContent_t const>> m_files;
};

} // namespace streamDataTypes
