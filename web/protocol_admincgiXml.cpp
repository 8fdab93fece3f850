// Hand-over point: the XML statistics ("mode=viewxml"). Until it is filled in, the command
// answers that it is not available. Runs on the object's network thread.
#include "web/protocol_admincgi.h"

void protocol_admincgi::mode_viewxml(int streamId, int page, int ipOnly,
                                     timeSliceResult& result) {
    (void)streamId;
    (void)page;
    (void)ipOnly;
    sendText(notAvailable(), result);
}
