// The XML statistics command ("mode=viewxml"): the snapshot of the stream, the document of the
// requested page, answered whole through sendText. Runs on the object's network thread.
#include "web/protocol_admincgi.h"

#include "web/adminXmlStats.h"

void protocol_admincgi::mode_viewxml(int streamId, int page, int ipOnly, timeSliceResult& result) {
    adminXmlStats::snapshot_t const snapshot =
        adminXmlStats::collectSnapshot(streamId, page, serverWideCredential);
    sendText(adminXmlStats::response(adminXmlStats::document(page, ipOnly != 0, snapshot)), result);
}
