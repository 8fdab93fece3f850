// Hand-over point: the source and listener kicks ("kicksrc", "kickdst"). Until they are
// filled in, each answers that it is not available. Runs on the object's network thread.
#include "web/protocol_admincgi.h"

void protocol_admincgi::mode_kicksrc(int streamId, timeSliceResult& result) {
    (void)streamId;
    sendText(notAvailable(), result);
}

void protocol_admincgi::mode_kickdst(int streamId, clientProtocol* listenerKey,
                                     timeSliceResult& result) {
    (void)streamId;
    (void)listenerKey;
    sendText(notAvailable(), result);
}
