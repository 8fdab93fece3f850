// The command texts of directory protocol 2 (add, update, remove), the POST request that
// carries each, and the check that a metadata extension is plain XML. Pure functions apart
// from reading the target options; any thread (the stream core's callers of yp2) uses them.
#pragma once

#include "directory/webClient.h"
#include "foundation/uniString.h"
#include "foundation/urlUtils.h"

namespace yp2Commands {

// "key=" and the key in decimal: names a table entry in log and error texts.
uniString::utf8 keyText(unsigned int key);

uniString::utf8 addCommand(const urlUtils::urlBuilder& url, int bitrate,
                           const uniString::utf8& mimetype, unsigned long maxclients,
                           const uniString::utf8& authhash, const uniString::utf8& source,
                           const uniString::utf8& relayurl);

// metadata goes out unescaped (it is XML itself); pass only text that isSafeMetadata accepts.
uniString::utf8 updateCommand(const uniString::utf8& serverId, const uniString::utf8& authhash,
                              const uniString::utf8& source, unsigned long listeners,
                              long avglistentime, unsigned long newsessions, unsigned long connects,
                              const uniString::utf8& metadata);

uniString::utf8 removeCommand(const uniString::utf8& serverId, const uniString::utf8& authhash);

// The POST of a command to ypaddr, ypport and yppath, carrying the stream key (userData2) and
// the command code (userData3).
webClient::request commandRequest(unsigned int key, int command, const uniString::utf8& text);

// True when the extension parses as XML content and holds no document type declaration, no
// entity declaration and no processing instruction; the empty text is safe.
bool isSafeMetadata(const uniString::utf8& metadata);

} // namespace yp2Commands
