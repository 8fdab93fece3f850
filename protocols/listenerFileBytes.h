// listenerFileBytes: a listener's hold on the intro or backup file it sends (a shared,
// immutable copy of the bytes, read from an offset). Its network thread.
#pragma once

#include "service/stream/specialFileData.h"

#include <cstdint>
#include <memory>
#include <vector>

// What a listener holds once it has let go of a file: no bytes.
inline const streamDataTypes::specialFileData::shared_bytes& noFileBytes() {
    static const streamDataTypes::specialFileData::shared_bytes empty =
        std::make_shared<const std::vector<unsigned char>>();
    return empty;
}

inline uint32_t fileBytesLeft(const streamDataTypes::specialFileData::shared_bytes& data,
                              uint32_t offset) {
    return static_cast<uint32_t>(data->size()) - offset;
}
