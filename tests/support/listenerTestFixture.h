// Test helper: what the listener protocols' tests share. Each test starts with no streams, fresh
// statistics and reservations and a W3C log in a temporary folder; the listener takes the server
// end of a loopback pair and the test plays the player at the other end. Streams the test feeds
// go in sources, whose references are given back at the end. Listener: the protocol class,
// constructed from the socket, host, address, port and request (and what the test adds).
#pragma once

#include "config/config.h"
#include "protocols/HTTPRequestInfo.h"
#include "service/lists/listenerLogLimiter.h"
#include "service/lists/ripList.h"
#include "service/lists/w3cLog.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"
#include "support/icyStreamParser.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kxtest {

template <typename Listener> class listenerTestFixture : public ::testing::Test {
protected:
    // Rings take the sizes the buffer options give, however small, so that laps come soon.
    void SetUp() override {
        streamData::allowSmallRingsForTesting(true);
        streamData::killAllStreams();
        stats::resetForTesting();
        ripList::resetForTesting();
        // Every test's listeners come from 127.0.0.1, many in one second.
        processListenerLogLimiter().clearForTesting();
        configure({});
        w3cLogOpen(uniString::utf8(folder / "w3c.log"));
    }
    void TearDown() override {
        listener.reset();
        for (streamData* s : sources) {
            streamData::streamSourceLost(s);
        }
        streamData::killAllStreams();
        stats::resetForTesting();
        w3cLogClose();
        globalConfig.clearAll();
    }

    void configure(std::vector<std::string> lines) {
        // Without directory protocol 2 a public stream needs no listing to be heard.
        lines.push_back("yp2=0");
        lines.push_back("password=p");
        lines.push_back("adminpassword=a");
        loadConfigLines(lines);
    }

    // The listener for a GET of path with these header fields, on the pair's server end
    // (non-blocking, as the front door hands it over); extra goes to its constructor.
    template <typename... Extra>
    Listener& attachListener(const std::string& path, HTTPRequestInfo::fieldMap_t headers,
                             Extra... extra) {
        HTTPRequestInfo request;
        request.method = "GET";
        request.path = path;
        request.headers = headers;
        return attachRequest(request, extra...);
    }

    // The same for a request the test filled in (a query, say).
    template <typename... Extra>
    Listener& attachRequest(const HTTPRequestInfo& request, Extra... extra) {
        makeNonBlocking(pair.server);
        port = boundPortOf(pair.client);
        listener = std::make_unique<Listener>(pair.server, "localhost", "127.0.0.1", port, request,
                                              extra...);
        pair.server = -1;
        return *listener;
    }

    std::string prefix(unsigned long id) const {
        return "[DST localhost:" + std::to_string(port) + " sid=" + std::to_string(id) + "]";
    }

    // Steps the listener and collects what the player receives; stops early when it ends.
    stepOutcome_t pump(int passes = 30) {
        stepOutcome_t outcome;
        for (int i = 0; i < passes; ++i) {
            outcome = stepOnce(*listener);
            received += readAvailable(pair.client, 2);
            if (outcome.done || outcome.threw) {
                break;
            }
        }
        received += readAvailable(pair.client, 2);
        return outcome;
    }

    // Takes the reply head off what was received.
    std::string head() {
        std::string h;
        EXPECT_TRUE(splitReplyHead(received, h)) << received.size() << " bytes";
        return h;
    }

    std::vector<std::string> w3cLines() {
        w3cLogClose();
        std::vector<std::string> lines;
        std::string text = tempFolder::read(folder / "w3c.log");
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n')) {
            lines.push_back(text.substr(0, at));
            text.erase(0, at + 1);
        }
        return lines;
    }

    tempFolder folder;
    connectedPair pair;
    std::unique_ptr<Listener> listener;
    std::vector<streamData*> sources;
    std::string received;
    int port = 0;
};

} // namespace kxtest
