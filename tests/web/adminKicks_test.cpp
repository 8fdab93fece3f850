// Kicks: the listener key read from its text, a kick that reaches exactly the named listener
// of the named stream, and a source kick that kills the stream.
#include "web/adminKicks.h"

#include "webTestHelpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

using webtest::str;

namespace {

// The tests register stack-allocated listeners straight into stats, hand their addresses to
// adminKicks as keys, and read the effect back from the listener, the stats records or the
// stream's dead state. The redirect names the requested stream whether or not anything was kicked,
// so it is checked apart from the effect.
class fakeListener : public clientProtocol {
public:
    bool kicked() const { return kickFlag; }
};

// Casts to clientProtocol first, since a base subobject's address can differ from that of the
// whole object.
uintptr_t keyOf(fakeListener const& listener) {
    return reinterpret_cast<uintptr_t>(static_cast<clientProtocol const*>(&listener));
}

using adminKicksTest = webtest::webFixture;

} // namespace

TEST(adminKicks, listenerKeyIsReadAsBase16) {
    struct row_t {
        char const* text;
        uintptr_t key;
    };
    // The 0x prefix is optional, leading blanks are skipped and reading stops at the first non-hex
    // character, so "12zz" gives 0x12. Text without digits gives 0.
    row_t const rows[] = {{"0x6020000000f0", 0x6020000000f0u},
                          {"6020000000f0", 0x6020000000f0u},
                          {"  0x1A2b", 0x1a2bu},
                          {"12zz", 0x12u},
                          {"", 0},
                          {"zz", 0},
                          {"-", 0}};
    for (row_t const& row : rows) {
        EXPECT_EQ(row.key, adminKicks::listenerKeyOf(row.text)) << row.text;
    }
    // A key of the whole pointer width, above what a signed reading could hold.
    std::ostringstream full;
    full << "0x" << std::hex << UINTPTR_MAX;
    EXPECT_EQ(UINTPTR_MAX, adminKicks::listenerKeyOf(full.str())) << full.str();
}

TEST_F(adminKicksTest, kickReachesOnlyTheNamedListenerOfTheNamedStream) {
    fakeListener a;
    fakeListener b;
    ASSERT_TRUE(stats::addClient(2, &a, "192.0.2.1", 1000, "ua", false));
    ASSERT_TRUE(stats::addClient(2, &b, "192.0.2.2", 1001, "ua", false));

    EXPECT_EQ("/admin.cgi?sid=3", str(adminKicks::kickListener(3, keyOf(a))));
    EXPECT_FALSE(a.kicked());
    // On the right stream, a key one byte off and a null key must both match nobody.
    EXPECT_EQ("/admin.cgi?sid=2", str(adminKicks::kickListener(2, keyOf(a) + 1)));
    EXPECT_EQ("/admin.cgi?sid=2", str(adminKicks::kickListener(2, 0)));
    EXPECT_FALSE(a.kicked());
    EXPECT_FALSE(b.kicked());

    EXPECT_EQ("/admin.cgi?sid=2", str(adminKicks::kickListener(2, keyOf(a))));
    EXPECT_TRUE(a.kicked());
    EXPECT_FALSE(b.kicked());
    std::vector<stats::clientData_t> records;
    stats::getClientData(2, records);
    ASSERT_EQ(2u, records.size());
    for (stats::clientData_t const& record : records) {
        // A kick only marks the record; both entries stay listed until removeClient.
        EXPECT_EQ(record.client == &a, record.kicked);
    }
    // Both listeners live on the stack, so they must leave stats before the test returns.
    stats::removeClient(2, &a);
    stats::removeClient(2, &b);
}

TEST_F(adminKicksTest, keyOfAListenerThatLeftChangesNothing) {
    uintptr_t gone = 0;
    {
        fakeListener a;
        ASSERT_TRUE(stats::addClient(1, &a, "192.0.2.1", 1000, "ua", false));
        // From here the key is only a number: the listener is destroyed before the kick, which
        // must find no match rather than follow the address.
        gone = keyOf(a);
        stats::removeClient(1, &a);
    }
    EXPECT_EQ("/admin.cgi?sid=1", str(adminKicks::kickListener(1, gone)));
}

TEST_F(adminKicksTest, sourceKickKillsTheStreamAndAnUnknownIdOnlyRedirects) {
    streamData* stream = addStream(2, {});
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ("/admin.cgi?sid=4", str(adminKicks::kickSource(4)));
    EXPECT_FALSE(stream->isDead());
    EXPECT_EQ("/admin.cgi?sid=2", str(adminKicks::kickSource(2)));
    EXPECT_TRUE(stream->isDead());
    EXPECT_EQ(nullptr, streamData::accessStream(2));
}

TEST_F(adminKicksTest, sourceKickAlsoKillsAStreamWhoseSourceHasGone) {
    streamData* stream = addStream(2, {});
    ASSERT_NE(nullptr, stream);
    // This second access is held across the loss of the source and given back by streamClientLost,
    // after the last look at the stream.
    streamData* held = streamData::accessStream(2);
    ASSERT_EQ(stream, held);
    dropSource(stream);
    adminKicks::kickSource(2);
    EXPECT_TRUE(held->isDead());
    streamData::streamClientLost(held);
}
