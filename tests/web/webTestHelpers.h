// Helpers of the web tests: a fixture that starts every test with a default configuration, no
// streams and no statistics, and puts them back afterwards; a v1 test source that creates a
// stream with the given "icy-" headers; and small text helpers.
#pragma once

#include "config/authHashTables.h"
#include "config/config.h"
#include "service/process/serverIdentity.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webtest {

inline std::string str(uniString::utf8 const& text) {
    return text.hideAsString();
}

class webFixture : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        for (streamData* s : sources) {
            streamData::streamSourceLost(s);
        }
        sources.clear();
        reset();
    }

    static void reset() {
        streamData::killAllStreams();
        stats::resetForTesting();
        globalConfig.clearAll();
        globalConfig.setAdminCSSCache(uniString::utf8());
        publicHostAddress = "10.0.0.5";
        serverPortBase = 8000;
    }

    // A stream fed by a test source; the fixture gives the source's reference back.
    streamData* addStream(unsigned long id, streamData::headerMap_t headers,
                          uniString::utf8 const& relayURL = uniString::utf8()) {
        if (headers.find("content-type") == headers.end()) {
            headers["content-type"] = "audio/mpeg";
        }
        streamData* s = streamData::createNewStream(
            id, "hash", headers, "192.0.2.9", 40000,
            urlUtils::urlBuilder(uniString::utf8(""), "8000", uniString::utf8("/")), relayURL, 0,
            true);
        EXPECT_NE(s, nullptr);
        if (s != nullptr) {
            sources.push_back(s);
        }
        return s;
    }

    // Lets the stream lose its source while the registry keeps it.
    void dropSource(streamData* s) {
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            if (*it == s) {
                sources.erase(it);
                streamData::streamSourceLost(s);
                return;
            }
        }
    }

    std::vector<streamData*> sources;
};

// The body of an HTTP answer (after the first blank line).
inline std::string bodyOf(std::string const& answer) {
    size_t const at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

inline bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

} // namespace webtest
