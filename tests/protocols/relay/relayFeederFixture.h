// The fixture both relay feeders' tests share: the configuration they run under, a loopback pair
// whose server side the feeder takes, stream 1 as the feeder's reference keeps it and the bytes
// of its kx1 ring. The feeder of the test's own class is made by the test.
#pragma once

#include "config/config.h"
#include "service/stream/streamData.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kxtest {

template <typename Feeder> class relayFeederFixture : public ::testing::Test {
protected:
    void SetUp() override {
        streamData::killAllStreams();
        loadConfigLines({"relayreconnecttime=5", "autodumpsourcetime=10"});
        makeNonBlocking(pair.server);
        streamChannelBase::keepPagesForTesting(true); // kx1Bytes reads the storage whole
    }
    void TearDown() override {
        feeder.reset();
        streamData::killAllStreams();
        globalConfig.clearAll();
        streamChannelBase::keepPagesForTesting(false);
    }

    // Stream 1 without a reference of the test's own; null when there is none.
    static streamData* stream() {
        streamData* s = streamData::accessStream(1);
        if (s) {
            streamData::streamClientLost(s); // the feeder's reference keeps it
        }
        return s;
    }
    static std::string kx1Bytes() {
        const streamData::ringBuffer_t ring = stream()->getKx1RingBuffer();
        return std::string(ring.data, ring.data + ring.pos);
    }

    const std::string prefix = "[RELAY upstream.example:8000/live sid=1]";
    connectedPair pair;
    std::unique_ptr<Feeder> feeder;
    stepOutcome_t last;
};

} // namespace kxtest
