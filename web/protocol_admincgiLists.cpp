// Hand-over point: the ban and reserved-IP list pages and edits ("viewban", "bandst", "banip",
// "unbandst", "viewrip", "ripdst", "ripip", "unripdst"). Until they are filled in, each
// answers that it is not available. Runs on the object's network thread.
#include "web/protocol_admincgi.h"

void protocol_admincgi::mode_viewban(int streamId, timeSliceResult& result) {
    (void)streamId;
    sendText(notAvailable(), result);
}

void protocol_admincgi::mode_bandst(int streamId, const uniString::utf8& ip, int mask,
                                    timeSliceResult& result) {
    (void)streamId;
    (void)ip;
    (void)mask;
    sendText(notAvailable(), result);
}

void protocol_admincgi::mode_unbandst(int streamId, const uniString::utf8& ip, int mask,
                                      timeSliceResult& result) {
    (void)streamId;
    (void)ip;
    (void)mask;
    sendText(notAvailable(), result);
}

void protocol_admincgi::mode_viewrip(int streamId, timeSliceResult& result) {
    (void)streamId;
    sendText(notAvailable(), result);
}

void protocol_admincgi::mode_ripdst(int streamId, const uniString::utf8& ip,
                                    timeSliceResult& result) {
    (void)streamId;
    (void)ip;
    sendText(notAvailable(), result);
}

void protocol_admincgi::mode_unripdst(int streamId, const uniString::utf8& ip,
                                      timeSliceResult& result) {
    (void)streamId;
    (void)ip;
    sendText(notAvailable(), result);
}
