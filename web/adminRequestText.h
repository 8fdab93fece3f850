// Text work of the administration request that needs no socket, list or stream: reading a ban
// mask from a parameter, peer-given text made safe to quote in a log line, and telling the
// encoders that need an answer to a title update by their user agent. Pure functions; any
// thread.
#pragma once

#include "foundation/uniString.h"

namespace adminRequestText {

// A ban mask as the list commands take it: a decimal number 0 to 255 (white space around it
// allowed); false for anything else, so that "abc" cannot read as 0 and ban a whole network.
bool readMask(uniString::utf8 const& text, int& mask);

// A peer-given name or address as a log line quotes it: peerText::forLog of at most 64 bytes
// (control bytes shown as "?", so that it cannot start a forged log line).
uniString::utf8 quotedForLog(uniString::utf8 const& text);

// Whether a title update comes from an encoder built on libshout (ezstream, gst-launch's
// shout2send, shout): whatever agent it names, it adds " (Mozilla compatible)" to it on a title
// update. Such an encoder counts an update that gets no answer as failed, probes the server with
// a listener request and sends the update again, dozens of times a title.
bool fromLibshoutEncoder(uniString::utf8 const& userAgent);

} // namespace adminRequestText
