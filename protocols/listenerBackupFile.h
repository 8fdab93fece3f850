// listenerBackupFile: a listener's hold on its stream's backup file, which it loops while no
// source feeds the stream: the shared copy it sends and how far it got, the pacer that keeps it
// at the stream's rate across the loops, and whether the file was looked at since the source
// went (once a loss). Part of one listener object; its network thread only.
#pragma once

#include "protocols/listenerFileBytes.h"
#include "protocols/sendPacer.h"
#include "service/stream/specialFileData.h"

#include <cstdint>

class streamData;

class listenerBackupFile {
public:
    // The form of the file the listener sends (the raw bytes or the Quillon messages).
    typedef streamDataTypes::specialFileData::shared_bytes (
        streamDataTypes::specialFileData::*form_t)() const;

    explicit listenerBackupFile(form_t form_) : form(form_) {}

    // The first look since the source went: takes the stream's file and starts the pacer; true
    // when that gave bytes to send. While the source is attached the next loss is looked at
    // again; with mayStart false (in the middle of a message) the look waits.
    bool startIfSourceGone(streamData& stream, bool mayStart = true);
    // The whole file went out: takes it again from its start (it may have been replaced); false
    // when the stream has none any more.
    bool reload(streamData& stream);
    // The source is back: lets go of the file, which is looked at again at the next loss.
    void sourceBack() {
        data = noFileBytes();
        lookedAt = false;
    }

    streamDataTypes::specialFileData::shared_bytes data = noFileBytes();
    uint32_t offset = 0;
    sendPacer pacer;

private:
    form_t form;
    bool lookedAt = false;
};
