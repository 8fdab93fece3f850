// The output path of every administration answer: queueing a whole answer, the non-blocking
// send state, the closing state, and the fixed answers (redirect, 401, invalid resource). Runs
// on the object's network thread.
#include "web/protocol_admincgi.h"

#include "service/runner/serviceClock.h"
#include "web/adminPageToken.h"

#include "service/cannedResponses.h"

void protocol_admincgi::sendText(const uniString::utf8& text, timeSliceResult& result) {
    // An authenticated page's own commands carry the stream's token.
    outText =
        signedPages
            ? adminPageToken::signLinks(text, adminPageToken::forStream(chosenStream, serviceNow()),
                                        &protocol_admincgi::changesState)
            : text;
    sendOutText(&protocol_admincgi::state_Close, result);
}

void protocol_admincgi::sendOutText(state_t next, timeSliceResult& result) {
    // outText stays untouched until the send state hands over, so it is sent without a copy.
    out.queue(outText.data(), outText.size(), next);
    state = &protocol_admincgi::state_Send;
    result.writeSet.insert(socket);
}

uniString::utf8 protocol_admincgi::redirect(const uniString::utf8& location) {
    return uniString::utf8("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection: "
                           "close\r\nLocation: ") +
           location + "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" +
           location + "\">HERE</A> for redirect.</body></html>";
}

uniString::utf8 protocol_admincgi::unauthorized() {
    return uniString::utf8(MSG_HTTP_401) +
           "<html><head>Unauthorized<title>Larkspan Administrator</title></head></html>";
}

uniString::utf8 protocol_admincgi::invalidResource() {
    return uniString::utf8(MSG_HTTP_200_HTML) +
           "<html><head><title>Larkspan Server</title></head><body><h3>Invalid resource</h3>\n"
           "</body></html>";
}

runnable::timeSliceResult protocol_admincgi::state_Send() {
    return out.send(socket, lastActivity, logPrefix, state);
}

runnable::timeSliceResult protocol_admincgi::state_Close() {
    timeSliceResult result;
    result.done = true;
    return result;
}
