// listenerBackupFile: taking and retaking a stream's backup file. The listener's network thread.
#include "protocols/listenerBackupFile.h"

#include "service/stream/streamData.h"

bool listenerBackupFile::startIfSourceGone(streamData& stream, bool mayStart) {
    if (stream.sourceAttached()) {
        lookedAt = false;
        return false;
    }
    if (lookedAt || !mayStart) {
        return false;
    }
    lookedAt = true;
    if (!reload(stream)) {
        return false;
    }
    pacer.start(stream.backupByteRate(), sendPacer::clock::now());
    return true;
}

bool listenerBackupFile::reload(streamData& stream) {
    data = (stream.getBackupFile().*form)();
    offset = 0;
    return !data->empty();
}
