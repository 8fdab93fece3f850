// The public status pages: a stream's status page ("/index.html"), its song history
// ("/played.html", "/played") and the summary of the streams that have a source. Each builder
// takes its snapshot of the stream, the statistics and the configuration and returns the
// complete HTTP response; the front door sends it and closes. Any network thread.
#pragma once

#include "foundation/uniString.h"

namespace statusPages {

// The status page of stream streamId (1 or more).
uniString::utf8 indexPage(int streamId);
// The song history page of stream streamId (1 or more), newest title first.
uniString::utf8 playedPage(int streamId);
// The list of the streams that have a source, answered when a page request names no stream.
uniString::utf8 summaryPage();

} // namespace statusPages
