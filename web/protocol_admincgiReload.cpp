// The configuration reload command ("mode=reload", optionally "force=1"): runs the reload and
// redirects to the administrator summary; a configuration file that cannot be read changes
// nothing and is answered with an error page. Runs on the object's network thread.
#include "web/protocol_admincgi.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "foundation/xmlEscape.h"
#include "web/adminReload.h"

namespace {

uniString::utf8 unreadableFileAnswer() {
    uniString::utf8 const body =
        uniString::utf8("<html><head><title>Larkspan Administrator</title></head><body><h3>Could "
                        "not reload the configuration: the file ") +
        escapeXML(globalConfig.confFile()) +
        " cannot be read. Nothing was changed.</h3>\n</body></html>";
    return uniString::utf8("HTTP/1.1 500 Internal Server Error\r\nContent-Type:text/html\r\n"
                           "Content-Length: ") +
           stringUtil::tos(body.size()) + "\r\n\r\n" + body;
}

} // namespace

void protocol_admincgi::mode_reload(timeSliceResult& result) {
    bool const force = mapGet<int>(request.queryParams, "force", 0) != 0;
    if (!adminReload::reload(force)) {
        sendText(unreadableFileAnswer(), result);
        return;
    }
    sendText(redirect("/admin.cgi?sid=0"), result);
}
