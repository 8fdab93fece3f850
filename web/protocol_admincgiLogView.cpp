// The log view ("mode=viewlog"): a page head, the log file in escaped chunks of at most 16384
// bytes read, and a foot, streamed without a length through state_Send. Tailing, the view
// waits at the end of the file and reads again at a later pass of its network thread; it ends
// when the browser goes away (a failed send). Exchange:
//   browser -> server  the request (read by the front door)
//   server -> browser  head, chunk, chunk, ... [foot], then the connection closes
// Runs on the object's network thread; reads the file through its own handle while the log
// writer thread appends to it.
#include "web/protocol_admincgi.h"

#include "config/config.h"
#include "foundation/fileUtil.h"
#include "web/adminLogView.h"

void protocol_admincgi::mode_viewlog(int streamId, bool tail, timeSliceResult& result) {
    tailLog = tail;
    logHead = adminLogView::head(streamId, tail);
    logFoot = adminLogView::foot();
    // The log is the whole server's: it carries every stream's peers and the server's own
    // messages, so only the server-wide administrator reads it.
    if (!serverWideCredential) {
        sendText(logHead + adminLogView::notAllowedText + logFoot, result);
        return;
    }
    logFile = fileUtil::fopen(globalConfig.logFile(), "r");
    if (logFile == nullptr) {
        sendText(logHead + adminLogView::notFoundText + logFoot, result);
        return;
    }
    state = &protocol_admincgi::state_SendLogHead;
    result.runAgain = true;
}

runnable::timeSliceResult protocol_admincgi::state_SendLogHead() {
    timeSliceResult result;
    outText = logHead;
    sendOutText(&protocol_admincgi::state_SendLogFile, result);
    return result;
}

runnable::timeSliceResult protocol_admincgi::state_SendLogFile() {
    timeSliceResult result;
    switch (adminLogView::readChunk(logFile, tailLog, logBuffer, outText)) {
    case adminLogView::chunk_t::data:
        sendOutText(&protocol_admincgi::state_SendLogFile, result);
        return result;
    case adminLogView::chunk_t::finish:
        state = &protocol_admincgi::state_SendLogFoot;
        result.runAgain = true;
        return result;
    case adminLogView::chunk_t::wait:
        break;
    }
    result.timeout.tv_sec = adminLogView::tailPollSeconds;
    return result;
}

runnable::timeSliceResult protocol_admincgi::state_SendLogFoot() {
    timeSliceResult result;
    outText = logFoot;
    sendOutText(&protocol_admincgi::state_Close, result);
    return result;
}
