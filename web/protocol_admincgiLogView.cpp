// Hand-over point: the log view ("mode=viewlog") and its three states, which stream the log
// file through state_Send using logFile, tailLog, logHead, logFoot and logBuffer. Until they
// are filled in, the command answers that it is not available and the states close. Runs on
// the object's network thread.
#include "web/protocol_admincgi.h"

void protocol_admincgi::mode_viewlog(int streamId, bool tail, timeSliceResult& result) {
    (void)streamId;
    (void)tail;
    sendText(notAvailable(), result);
}

runnable::timeSliceResult protocol_admincgi::state_SendLogHead() {
    return state_Close();
}

runnable::timeSliceResult protocol_admincgi::state_SendLogFile() {
    return state_Close();
}

runnable::timeSliceResult protocol_admincgi::state_SendLogFoot() {
    return state_Close();
}
