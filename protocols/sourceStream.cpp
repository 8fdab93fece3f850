// The stream record and address a source feeds. Any source's network thread.
#include "protocols/sourceStream.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <stdexcept>

// Looks a stream number up in the configuration and turns the result into what a feeding source
// needs. sourceStreamFor runs first and gives a record with its listener address;
// sourceDescription then combines these two with the source's own address and port. The lookup
// works on a local copy of the stream table, and the result is returned by value, so callers share
// no state here.
streamDataTypes::sourceDescription_t
sourceStream_t::sourceDescription(const uniString::utf8& address, int port) const {
    streamDataTypes::sourceDescription_t source;
    source.authHash = stream.authHash;
    source.sourceAddress = address;
    source.sourcePort = port;
    source.streamURL = streamURL;
    source.maxUsers = stream.maxUser;
    source.allowPublicRelay = stream.allowPublicRelay;
    return source;
}

sourceStream_t sourceStreamFor(unsigned long streamID, const uniString::utf8& errorPrefix) {
    const config::streamConfigs_t streams = globalConfig.getStreamConfigs();
    const auto configured = streams.find(streamID);
    // Starts as the answer for an unconfigured stream: a default record and a URL with the port
    // base but no path yet. Each branch that returns sets the path.
    sourceStream_t found{config::streamConfig(),
                         urlUtils::urlBuilder(uniString::utf8(),
                                              stringUtil::tos(globalConfig.portBase()),
                                              uniString::utf8())};
    if (configured != streams.end()) {
        found.stream = configured->second;
        // The configured path is passed on as it stands, even when empty; the default paths below
        // serve unconfigured streams only.
        found.streamURL.setPath(found.stream.path);
        return found;
    }
    if (globalConfig.requireStreamConfigs()) {
        throwEx<std::runtime_error>(errorPrefix + "Source rejected. Stream " +
                                    stringUtil::tos(streamID) + " must be defined in config file");
    }
    found.streamURL.setPath(streamID == 1
                                ? uniString::utf8("/")
                                : uniString::utf8("/stream/" + stringUtil::tos(streamID)));
    return found;
}
