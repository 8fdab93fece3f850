// The value list of an AMF message body: loading (all or nothing), serialising in order, access
// by index, and the listing the debug lines show.
#include "protocols/rtmp/AMFEncoding.h"

#include "rtmpTestClient.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using namespace rtmptest;

// Hands loadFromBitstream a pointer and an int length taken from size(), so zero bytes inside an
// encoded number count as data. Nothing is caught here: a decoding error reaches the test, which
// the tests of failing loads depend on.
void load(AMFEncoding& list, const std::string& bytes) {
    list.loadFromBitstream(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), "[p]");
}

// The value appended before the load shows that loading replaces the list instead of adding to it:
// one value before, none after, and an empty body is no error.
TEST(AMFEncoding, zeroBytesLoadAsAnEmptyList) {
    AMFEncoding list(AMF0_ENCODING);
    list.appendValue(AMFVal(1.0));
    load(list, "");
    EXPECT_EQ(list.size(), 0u);
}

TEST(AMFEncoding, loadsEveryValueOfACommandInOrder) {
    AMFEncoding list(AMF0_ENCODING);
    load(list, amfString("connect") + amfNumber(1) +
                   amfObject({{"tcUrl", amfString("rtmp://h/app")}}) + amfNull());
    // Four values, not five: the property tcUrl belongs to the object and takes no index of its
    // own.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.getValue(0).getString(), uniString::utf8("connect"));
    EXPECT_EQ(list.getValue(1).getNumber(), 1);
    EXPECT_EQ(list.getValue(2).getObject().getProperty("tcUrl")->getString(),
              uniString::utf8("rtmp://h/app"));
    EXPECT_EQ(list.getValue(3).amf0Marker(), AMF0_NULL);
}

TEST(AMFEncoding, aLoadThatFailsHalfWayKeepsThePreviousValues) {
    AMFEncoding list(AMF0_ENCODING);
    load(list, amfString("old"));
    // The string decodes, then marker 4 throws. The list may therefore take over new values only
    // once the whole body has decoded; storing them one by one would lose "old".
    EXPECT_THROW(load(list, amfString("new") + "\x04"), std::runtime_error);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.getValue(0).getString(), uniString::utf8("old"));
}

TEST(AMFEncoding, anIndexPastTheLastValueIsOutOfRange) {
    AMFEncoding list(AMF0_ENCODING);
    list.appendValue(AMFVal(uniString::utf8("a")));
    try {
        // With one value, index 0 is the only valid one, so 1 is the first index that must throw.
        list.getValue(1);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AMFEncoding::getValue(1) out of range");
    }
}

TEST(AMFEncoding, serialisesItsValuesInOrderWithItsEncoding) {
    AMFEncoding list(AMF0_ENCODING);
    list.appendValue(AMFVal(uniString::utf8("_result")));
    list.appendValue(AMFVal(2.0));
    // A value constructed without arguments is written as null.
    list.appendValue(AMFVal());
    std::vector<unsigned char> out;
    list.serialize(out, "");
    EXPECT_EQ(std::string(out.begin(), out.end()), amfString("_result") + amfNumber(2) + amfNull());
    list.clear();
    EXPECT_EQ(list.size(), 0u);
}

TEST(AMFEncoding, listsValuesWithTabsAndNumbersAsAStreamWritesThem) {
    AMFEncoding list(AMF0_ENCODING);
    load(list, amfString("onStatus") + amfNumber(2500000) + amfNumber(1) + amfBoolean(true) +
                   amfNull() + amfObject({{"level", amfString("status")}}) +
                   amfEcmaArray({{"n", amfNumber(0.5)}}));
    // Numbers have a stream's six significant digits, so 2500000 shows as 2.5e+06 and 1 stays 1.
    // Null leaves an empty line without even the tab. Inside the list an object's property is
    // indented twice, and the same two tabs come again between its colon and its value.
    EXPECT_EQ(list.prettyPrint(), "INVOKE(\n"
                                  "\tonStatus\n"
                                  "\t2.5e+06\n"
                                  "\t1\n"
                                  "\ttrue\n"
                                  "\n"
                                  "\t{\n"
                                  "\t\tlevel: \t\tstatus\n"
                                  "\t}\n"
                                  "\t{\n"
                                  "\t\tn: \t\t0.5\n"
                                  "\t}\n"
                                  ")");
}

TEST(AMFEncoding, anAMF3ListReadsDoublesOnly) {
    AMFEncoding list(AMF3_ENCODING);
    // An AMF3 double is marker 5 and the same eight bytes as an AMF0 number, so substr(1) drops
    // the AMF0 marker and keeps the rest.
    load(list, "\x05" + amfNumber(1000000).substr(1));
    EXPECT_EQ(list.prettyPrint(), "INVOKE(\n\t1e+06\n)");
    EXPECT_THROW(load(list, std::string("\x06\x01", 2)), std::runtime_error);
}

} // namespace
