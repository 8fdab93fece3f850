// listenerKind: one kind of player as the listener swarm plays it: what it sends once its
// connection is open and how it reads what the server sends back (the reply head, then the
// stream, of which it counts the audio bytes). The kinds: the v1 player (HTTP request, ICY or
// HTTP 200 head, raw audio) and the Quillon 2.1 player (a Quillon 2.1 user agent, Quillon
// messages of which the audio messages count). Another kind is one more class beside these
// two. A reader belongs to one connection and runs on its swarm worker's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace benchSupport {

// What one take() found in the bytes it was given.
struct readResult {
    size_t audioBytes = 0; // audio payload among them
    bool headDone = false; // the reply head ended in them (reported once)
    std::string failure;   // not empty: the connection is lost, for this reason
};

class listenerReader {
public:
    virtual ~listenerReader() = default;
    virtual void take(const char* data, size_t n, readResult& result) = 0;
};

class listenerKind {
public:
    virtual ~listenerKind() = default;
    // The short name the benchmark prints.
    virtual const char* name() const = 0;
    // The bytes the player sends once connected, asking for the stream at path (ICY metadata
    // blocks too when metadata is set, where the kind has them).
    virtual std::string request(const std::string& path, bool metadata) const = 0;
    virtual std::unique_ptr<listenerReader> newReader() const = 0;
};

const listenerKind& v1Listener();
const listenerKind& quillon21Listener();
// The RTMP player (rtmpListenerKind.cpp).
const listenerKind& rtmpListener();

} // namespace benchSupport
