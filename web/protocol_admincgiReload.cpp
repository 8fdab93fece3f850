// Hand-over point: the configuration reload ("mode=reload"). Until it is filled in, the
// command answers that it is not available. Runs on the object's network thread.
#include "web/protocol_admincgi.h"

void protocol_admincgi::mode_reload(timeSliceResult& result) {
    sendText(notAvailable(), result);
}
