// The administration pages without a mode, answered through sendText. The page texts are
// built by adminPages; these members only hand them to the send path. Network thread.
#include "web/protocol_admincgi.h"

#include "web/adminPages.h"

void protocol_admincgi::mode_summary(timeSliceResult& result) {
    sendText(adminPages::summaryPage(), result);
}

void protocol_admincgi::mode_streamAdmin(int streamId, timeSliceResult& result) {
    sendText(adminPages::streamAdminPage(streamId), result);
}
