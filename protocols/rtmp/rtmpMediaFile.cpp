// The process-wide media file of the RTMP listeners, behind one mutex. Any network thread.
#include "protocols/rtmp/rtmpMediaFile.h"

#include "foundation/fileUtil.h"
#include "foundation/threading.h"

#include <cstdio>

namespace {

// One process-wide FILE handle and its mutex live in a function-local static, and each public
// method takes the lock before it looks at the handle, so a read never overlaps a close or a
// reopen made on another thread.
struct shared_t {
    ZELT_namespace::mutex lock;
    FILE* handle = nullptr;
};

shared_t& shared() {
    static shared_t instance;
    return instance;
}

// The caller must hold media.lock; clearing the handle after fclose makes a repeated close do
// nothing.
void closeLocked(shared_t& media) {
    if (media.handle) {
        std::fclose(media.handle);
        media.handle = nullptr;
    }
}

} // namespace

void rtmpMediaFile::reopen(const uniString::utf8& path) {
    shared_t& media = shared();
    stackLock guard(media.lock);
    closeLocked(media);
    if (!path.empty()) {
        media.handle = fileUtil::fopen(path, "rb");
    }
}

void rtmpMediaFile::close() {
    shared_t& media = shared();
    stackLock guard(media.lock);
    closeLocked(media);
}

size_t rtmpMediaFile::read(unsigned char* buffer, size_t n) {
    shared_t& media = shared();
    stackLock guard(media.lock);
    return media.handle ? std::fread(buffer, 1, n, media.handle) : 0;
}

bool rtmpMediaFile::isOpen() {
    shared_t& media = shared();
    stackLock guard(media.lock);
    // The answer can be outdated once the lock is released, which is why read tests the handle
    // itself.
    return media.handle != nullptr;
}
