// The XML statistics of the administration interface (mode "viewxml"): one stream's figures,
// listeners, song history, current song metadata, or the server's stream configurations, as
// one of seven fixed document layouts (pages 0 to 6). The builder works on a snapshot that
// collectSnapshot copies out of the statistics, the stream registry and the configuration, so
// the document itself is a pure function of its snapshot. Runs on the administration
// connection's network thread; takes no lock of its own.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"
#include "service/stream/streamData.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace adminXmlStats {

// One listener as the document shows it.
struct listener_t {
    time_t connectTime = 0;
    uniString::utf8 host;
    uniString::utf8 userAgent;
    uintptr_t key = 0; // the statistics' key of the listener, shown and compared, never followed
};

// Everything a document is made from, copied in separate calls and never updated afterwards.
struct snapshot_t {
    std::pair<uniString::utf8, uniString::utf8> versions;
    std::vector<listener_t> listeners;
    unsigned long currentListeners = 0;
    long averageTime = 0; // seconds
    unsigned long peak = 0;
    unsigned long hits = 0; // connection counter
    bool sourceConnected = false;
    streamData::streamInfo info;
    unsigned long serverMaxUser = 0;
    bool requireStreamConfigs = false;
    config::streamConfigs_t streamConfigs;
    // The song metadata section's content, already made safe (songMetadataText).
    uniString::utf8 songMetadata;
    // Stream authhashes are secrets of the directory registration: only the server-wide
    // administrator sees them; everyone else gets the element empty.
    bool showAuthHash = false;
    time_t now = 0;
};

// The page a request's value selects: 0 to 6 as given, anything else (negative included) 0.
int pageFor(int page);

// The listener key as the pages show it: "0x" and lower-case hexadecimal digits.
std::string listenerKeyText(uintptr_t key);

// The document of the page (pageFor applied); ipOnly shortens the listener entries.
uniString::utf8 document(int page, bool ipOnly, snapshot_t const& snapshot);

// The complete HTTP answer carrying the document.
uniString::utf8 response(uniString::utf8 const& document);

// Copies what the page needs out of the services for stream streamId.
snapshot_t collectSnapshot(int streamId, int page, bool serverAdmin);

} // namespace adminXmlStats
