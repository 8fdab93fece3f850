// The kicks ("kicksrc", "kickdst"): each marks its target and redirects to the stream's page
// at once; the kicked connections end at their own next time slice. Runs on the object's
// network thread.
#include "web/protocol_admincgi.h"

#include "web/adminKicks.h"

#include <cstdint>

void protocol_admincgi::mode_kicksrc(int streamId, timeSliceResult& result) {
    sendText(redirect(adminKicks::kickSource(streamId)), result);
}

// The key arrives as the number the request named; it is only compared with the keys of the
// stream's listener records (adminKicks), never followed.
void protocol_admincgi::mode_kickdst(int streamId, uintptr_t listenerKey, timeSliceResult& result) {
    sendText(redirect(adminKicks::kickListener(streamId, listenerKey)), result);
}
