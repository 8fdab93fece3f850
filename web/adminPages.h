// The administrator's pages without a mode: the summary of the sourced streams with links
// into the XML statistics and the reload, and one stream's page with its listeners (each with
// kick, ban and reserve links), its status, its source and its files. Each builder takes its
// snapshot and returns the complete HTTP response. Any network thread.
#pragma once

#include "foundation/uniString.h"

namespace adminPages {

// "/admin.cgi" with sid 0.
uniString::utf8 summaryPage();
// "/admin.cgi" with sid streamId (1 or more).
uniString::utf8 streamAdminPage(int streamId);

} // namespace adminPages
