// The ban and reserved-IP list commands ("viewban", "bandst", "banip", "unbandst", "viewrip",
// "ripdst", "ripip", "unripdst"): the list pages, and the edits answered with a redirect to
// the list page (or to the stream's page when the list refused the entry). Runs on the
// object's network thread.
#include "web/protocol_admincgi.h"

#include "web/adminListEdits.h"

void protocol_admincgi::mode_viewban(int streamId, timeSliceResult& result) {
    sendText(adminListEdits::banListPage(streamId), result);
}

void protocol_admincgi::mode_bandst(int streamId, const uniString::utf8& ip, int mask,
                                    timeSliceResult& result) {
    sendText(redirect(adminListEdits::addBan(streamId, ip, mask)), result);
}

void protocol_admincgi::mode_unbandst(int streamId, const uniString::utf8& ip, int mask,
                                      timeSliceResult& result) {
    sendText(redirect(adminListEdits::removeBan(streamId, ip, mask)), result);
}

void protocol_admincgi::mode_viewrip(int streamId, timeSliceResult& result) {
    sendText(adminListEdits::ripListPage(streamId), result);
}

void protocol_admincgi::mode_ripdst(int streamId, const uniString::utf8& ip,
                                    timeSliceResult& result) {
    sendText(redirect(adminListEdits::addRip(streamId, ip)), result);
}

void protocol_admincgi::mode_unripdst(int streamId, const uniString::utf8& ip,
                                      timeSliceResult& result) {
    sendText(redirect(adminListEdits::removeRip(streamId, ip)), result);
}
