// Whether an administration request carries the server-wide admin credential. The log view
// (the log is the whole server's) and the stream authhashes of the XML statistics are for the
// server-wide administrator only. Reads the configuration and the credential tables through
// their own locks; any network thread.
#pragma once

#include "web/HTTPRequestInfo.h"

namespace adminServerCredential {

// The request's "pass" value or Basic credential, checked as the authentication checks it.
bool isServerAdmin(HTTPRequestInfo const& request);

} // namespace adminServerCredential
