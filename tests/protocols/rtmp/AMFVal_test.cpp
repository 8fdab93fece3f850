// The AMF value codec: what each marker decodes to or fails with (exact texts), the getters'
// type rules, serialisation byte for byte, property order, copies, and the nesting limit that
// keeps a hostile body from exhausting the stack.
#include "protocols/rtmp/AMFEncoding.h"
#include "protocols/rtmp/AMFVal.h"

#include "rtmpTestClient.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace rtmptest;

// Passed to each decode and serialize call below; the codec's errors start with it, so the
// expected texts are built from hideAsString() plus the message.
const uniString::utf8 prefix("[DST h:1]");

// Decodes one value from the bytes; the error text, or empty on success.
std::string decodeError(const std::string& bytes, int encoding = AMF0_ENCODING) {
    AMFVal value;
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    int remaining = static_cast<int>(bytes.size());
    try {
        // Only std::runtime_error is turned into text; an exception of another kind escapes and
        // fails the test. Bytes left over after a value are not noticed here, unlike in decoded().
        value.decode(cursor, remaining, encoding, prefix);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

AMFVal decoded(const std::string& bytes, int encoding = AMF0_ENCODING) {
    AMFVal value;
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    int remaining = static_cast<int>(bytes.size());
    value.decode(cursor, remaining, encoding, prefix);
    // Decoding moves the cursor and lowers the count together, so both are checked: a value that
    // stopped early or ran past its end would misplace the value after it in a list. These are
    // EXPECT checks because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(remaining, 0) << "the whole value is consumed";
    EXPECT_EQ(cursor, reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size());
    return value;
}

std::string serialized(const AMFVal& value, int encoding = AMF0_ENCODING) {
    std::vector<unsigned char> out;
    // Errors are not caught, so a test that expects a refusal calls serialize itself through
    // errorOf, where it can also look at the partly filled buffer.
    value.serialize(out, encoding, prefix);
    return std::string(out.begin(), out.end());
}

// Runs f and returns the text of its std::runtime_error. An empty result means nothing was thrown,
// which is why comparing with "" by EXPECT_NE is enough to prove a failure.
template <typename F> std::string errorOf(F f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

struct decodeFailure_t {
    const char* name;
    std::string bytes;
    int encoding;
    std::string error; // after the prefix
};

TEST(AMFVal, eachMalformedOrRefusedValueFailsWithItsText) {
    // Bytes holding a zero are given with their length, since a plain literal would end at the
    // first zero. Literals are split after a hex escape because "\x05abc" would read a, b and c as
    // more hex digits. Marker 0xFF is reported as -1, so the marker is taken as a signed char. An
    // object name with nothing after it gives the empty bitstream text, because the property's
    // value is decoded like any other value.
    const std::vector<decodeFailure_t> rows = {
        {"nothing", "", 0, " AMF bitstream is empty"},
        {"number short", std::string("\x00\x01\x02", 3), 0,
         " Insufficient data for AMF0 number marker."},
        {"boolean without byte", "\x01", 0, " Insufficient data for AMF0 boolean marker."},
        {"string without length", std::string("\x02\x00", 2), 0,
         " Insufficient data for AMF0 string marker."},
        {"string shorter than length",
         std::string("\x02\x00\x05"
                     "abc",
                     6),
         0, " Insufficient data for AMF0 string marker."},
        {"movie clip", "\x04", 0, " Unsupported AMF0 marker 4"},
        {"reference", "\x07", 0, " Unsupported AMF0 marker 7"},
        {"object end as a value", "\x09", 0, " Unsupported AMF0 marker 9"},
        {"switch to AMF3", "\x11", 0, " Unsupported AMF0 marker 17"},
        {"no such AMF0 type", "\x12", 0, " Unknown AMF0 marker 18"},
        {"byte 0xFF in AMF0", "\xFF", 0, " Unknown AMF0 marker -1"},
        {"AMF3 integer", "\x04", 3, " Unsupported AMF3 marker 4"},
        {"AMF3 undefined", std::string("\x00", 1), 3, " Unsupported AMF3 marker 0"},
        {"no such AMF3 type", "\x0D", 3, " Unknown AMF3 marker 13"},
        {"AMF3 double short", std::string("\x05\x00\x00", 3), 3,
         " Insufficient data for AMF3 double marker."},
        {"object cut before its end", std::string("\x03\x00", 2), 0,
         " Insufficient data for AMF0 object marker."},
        {"object with empty name", std::string("\x03\x00\x00\x05", 4), 0,
         " AMF0 object has null string keyed property"},
        {"object name longer than the bytes",
         std::string("\x03\x00\x09"
                     "ab",
                     5),
         0, " Insufficient data for AMF0 object property key."},
        {"object name without value",
         std::string("\x03\x00\x02"
                     "ab",
                     5),
         0, " AMF bitstream is empty"},
        {"array without count", std::string("\x08\x00\x00\x00\x00\x00\x00", 7), 0,
         " Insufficient data for AMF0 ECMA array type."},
        {"array cut before its end",
         std::string("\x08\x00\x00\x00\x01\x00\x01"
                     "a",
                     8) +
             "\x05",
         0, " Insufficient data for ECMA array type."},
        {"array with empty name", std::string("\x08\x00\x00\x00\x01\x00\x00\x05", 8), 0,
         " AMF0 ECMA array type has null string keyed property"},
        {"array name longer than the bytes",
         std::string("\x08\x00\x00\x00\x01\x00\x09"
                     "abc",
                     10),
         0, " Insufficient data for AMF0 ECMA array type property key."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(decodeError(row.bytes, row.encoding), prefix.hideAsString() + row.error)
            << row.name;
    }
}

TEST(AMFVal, decodesTheSupportedTypesAndLeavesTheOtherMarkerAlone) {
    const AMFVal number = decoded(amfNumber(2.5));
    EXPECT_EQ(number.getNumber(), 2.5);
    // A value carries one marker for each encoding, and decoding sets only the one it was read
    // with: an AMF0 number stays undefined for AMF3.
    EXPECT_EQ(number.amf3Marker(), AMF3_UNDEFINED);

    EXPECT_TRUE(decoded(std::string("\x01\x02", 2)).getBool()) << "any non-zero byte is true";
    EXPECT_FALSE(decoded(amfBoolean(false)).getBool());
    EXPECT_EQ(decoded(amfString("h\xC3\xA9")).getString(), uniString::utf8("h\xC3\xA9"));
    EXPECT_EQ(decoded(amfNull()).amf0Marker(), AMF0_NULL);

    const AMFVal amf3 = decoded(std::string(1, '\x05') + amfNumber(7).substr(1), AMF3_ENCODING);
    EXPECT_EQ(amf3.getNumber(), 7);
    EXPECT_EQ(amf3.amf0Marker(), AMF0_NULL) << "a value read as AMF3 keeps AMF0 marker 5";
    EXPECT_EQ(errorOf([&] { amf3.getString(); }), "AMFVal type error. Wanted string but type is 5");
}

TEST(AMFVal, aBooleanOfByteTwoIsWrittenBackAsOne) {
    // Decoding reduces the byte to true or false, so the original 2 is gone and true is written as
    // 1.
    EXPECT_EQ(serialized(decoded(std::string("\x01\x02", 2))), std::string("\x01\x01", 2));
}

TEST(AMFVal, gettersRefuseOtherTypesNamingTheMarker) {
    const AMFVal text(uniString::utf8("x"));
    EXPECT_EQ(errorOf([&] { text.getObject(); }), "AMFVal type error. Wanted object but type is 2");
    EXPECT_EQ(errorOf([&] { text.getBool(); }), "AMFVal type error. Wanted boolean but type is 2");
    EXPECT_EQ(errorOf([&] { text.getNumber(); }), "AMFVal type error. Wanted number but type is 2");
    // The other getters report the string's AMF0 marker, 2. This one reports 0, which fits the
    // AMF3 marker of a constructed value.
    EXPECT_EQ(errorOf([&] { text.getInteger(); }),
              "AMFVal type error. Wanted integer but type is 0");
    // Here the 0 is the AMF0 marker of a number.
    EXPECT_EQ(errorOf([&] { AMFVal(1.0).getString(); }),
              "AMFVal type error. Wanted string but type is 0");
}

TEST(AMFVal, anUndefinedValueDecodesButFailsEveryGetterAndCannotBeWritten) {
    // Marker 6 stands alone, with no bytes after it, and is accepted on reading although nothing
    // can be got from the value.
    const AMFVal undefined = decoded("\x06");
    EXPECT_NE(errorOf([&] { undefined.getObject(); }), "");
    EXPECT_NE(errorOf([&] { undefined.getBool(); }), "");
    EXPECT_NE(errorOf([&] { undefined.getNumber(); }), "");
    EXPECT_NE(errorOf([&] { undefined.getString(); }), "");
    std::vector<unsigned char> out;
    // The marker goes out before the type is found to be unsupported, so a caller must not send
    // the buffer after an error.
    EXPECT_EQ(errorOf([&] { undefined.serialize(out, AMF0_ENCODING, prefix); }),
              prefix.hideAsString() + "serialize unsupported type 6");
    EXPECT_EQ(out, std::vector<unsigned char>{0x06}) << "the marker byte is already written";
}

TEST(AMFVal, serialisesEachTypeByteForByte) {
    EXPECT_EQ(serialized(AMFVal(1.0)), amfNumber(1));
    EXPECT_EQ(serialized(AMFVal(uniString::utf8("_result"))), amfString("_result"));
    EXPECT_EQ(serialized(AMFVal()), amfNull());
    const std::string amf3Double = "\x05" + amfNumber(127).substr(1);
    // Writing as AMF3 works here because the value was decoded as AMF3 and so has that marker set;
    // the constructed 127.0 below has not.
    EXPECT_EQ(serialized(decoded(amf3Double, AMF3_ENCODING), AMF3_ENCODING), amf3Double);
    EXPECT_EQ(errorOf([] {
                  std::vector<unsigned char> out;
                  AMFVal(127.0).serialize(out, AMF3_ENCODING, prefix);
              }),
              prefix.hideAsString() + "serialize unsupported type 0")
        << "a constructed value has AMF3 marker 0";
}

TEST(AMFVal, objectPropertiesGoOutInByteOrderOfTheirNames) {
    AMFObject object;
    // Added in the order mode, fmsVer, capabilities and expected back as capabilities, fmsVer,
    // mode: the order of adding is not kept, so the same properties always give the same bytes.
    object.addProperty("mode", new AMFVal(1.0));
    object.addProperty("fmsVer", new AMFVal(uniString::utf8("v")));
    object.addProperty("capabilities", new AMFVal(127.0));
    const AMFVal value(object);
    EXPECT_EQ(serialized(value), amfObject({{"capabilities", amfNumber(127)},
                                            {"fmsVer", amfString("v")},
                                            {"mode", amfNumber(1)}}));
    // With an empty indent a name gets one tab and its value follows the colon after one tab; a
    // deeper indent is repeated in both places.
    EXPECT_EQ(value.prettyPrint(AMF0_ENCODING, ""),
              "{\n\tcapabilities: \t127\n\tfmsVer: \tv\n\tmode: \t1\n}");
}

TEST(AMFVal, anArrayIgnoresItsCountOnReadingAndWritesZero) {
    // The count says 5 but only two entries follow. Reading goes on to the end marker, so the
    // wrong count neither fails nor makes the decoder wait for three more.
    const std::string bytes =
        amfEcmaArray({{"a", amfNumber(1)}, {"b", amfString("x")}}, /*count*/ 5);
    const AMFVal array = decoded(bytes);
    EXPECT_EQ(array.amf0Marker(), AMF0_ECMA_ARRAY);
    // The count is not kept either: the same two entries are written back with a count of 0.
    EXPECT_EQ(serialized(array), amfEcmaArray({{"a", amfNumber(1)}, {"b", amfString("x")}}, 0));
}

TEST(AMFVal, aNameGivenTwiceKeepsTheLaterValue) {
    // Decoding lets the second k replace the first, whereas addProperty throws on a name already
    // present.
    const AMFVal object = decoded(amfObject({{"k", amfNumber(1)}, {"k", amfNumber(2)}}));
    // getProperty returns null for a name that is not there, so the pointer is checked before it
    // is followed.
    ASSERT_NE(object.getObject().getProperty("k"), nullptr);
    EXPECT_EQ(object.getObject().getProperty("k")->getNumber(), 2);
    EXPECT_EQ(object.getObject().getProperty("missing"), nullptr);
}

TEST(AMFVal, aFailedObjectDecodeKeepsTheFormerPropertiesAndCursor) {
    AMFObject object;
    object.addProperty("old", new AMFVal(1.0));
    // Eight bytes hold the name with its length (2 + 3), the number's marker and two of its eight
    // bytes, so decoding fails inside the first property's value.
    const std::string broken = amfProperties({{"new", amfNumber(2)}}).substr(0, 8);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(broken.data());
    int remaining = static_cast<int>(broken.size());
    EXPECT_THROW(object.decode(cursor, remaining, AMF0_ENCODING, prefix), std::runtime_error);
    // The caller's count changes only when the whole object has decoded; the former property must
    // likewise survive, with no trace of "new".
    EXPECT_EQ(remaining, static_cast<int>(broken.size()));
    ASSERT_EQ(object.properties().size(), 1u);
    EXPECT_NE(object.getProperty("old"), nullptr);
}

TEST(AMFVal, addPropertyRefusesADuplicateNameAndANullValue) {
    AMFObject object;
    object.addProperty("a", new AMFVal(1.0));
    EXPECT_EQ(errorOf([&] { object.addProperty("a", new AMFVal(2.0)); }),
              "addProperty property a already exists");
    EXPECT_EQ(errorOf([&] { object.addProperty("b", nullptr); }), "addProperty value is null.");
    // The refused second value leaves the first one in place.
    EXPECT_EQ(object.getProperty("a")->getNumber(), 1);
}

TEST(AMFVal, copiesAreDeep) {
    AMFObject inner;
    inner.addProperty("n", new AMFVal(1.0));
    AMFObject outer;
    outer.addProperty("inner", new AMFVal(inner));
    AMFVal original(outer);
    AMFVal copy(original);
    // Overwriting the original drops its whole tree. If the copy shared the inner object or the
    // number in it, the reads below would go to values that are gone.
    original = AMFVal(3.0);
    ASSERT_NE(copy.getObject().getProperty("inner"), nullptr);
    EXPECT_EQ(copy.getObject().getProperty("inner")->getObject().getProperty("n")->getNumber(), 1);
}

TEST(AMFVal, aStringTooLongForItsLengthFieldIsRefused) {
    // The length field has two bytes, so 65535 is the most it can hold. Cut to 16 bits, 70000
    // would be written as 4464 and the reader would take the rest of the text for further values.
    // Constructing such a value is allowed; only writing it is refused.
    const AMFVal huge(uniString::utf8(std::string(70000, 'x')));
    std::vector<unsigned char> out;
    EXPECT_EQ(errorOf([&] { huge.serialize(out, AMF0_ENCODING, prefix); }),
              prefix.hideAsString() +
                  " Could not serialize AMF string of 70000 bytes (at most 65535)");
}

// count objects, each holding the next under the name "a"; the innermost is empty.
std::string nestedObjects(size_t count) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i) {
        // Object marker 3, a name length of 1 and the name; the next object follows as the value
        // of "a".
        bytes += std::string("\x03\x00\x01"
                             "a",
                             4);
    }
    // The innermost object is one more level, so count gives count + 1 objects: 63 makes 64, the
    // deepest accepted, and 64 makes 65.
    bytes += std::string("\x03\x00\x00\x09", 4);
    // Each outer object needs its own end, an empty name followed by marker 9, or the body would
    // fail as cut short instead of testing the depth.
    for (size_t i = 0; i < count; ++i) {
        bytes += std::string("\x00\x00\x09", 3);
    }
    return bytes;
}

TEST(AMFVal, nestingDeeperThan64LevelsIsRefused) {
    EXPECT_EQ(decodeError(nestedObjects(63)), "") << "64 objects deep";
    EXPECT_EQ(decodeError(nestedObjects(64)),
              prefix.hideAsString() + " Could not decode AMF value nested deeper than 64 levels");
    std::string arrays;
    // The 65 arrays are opened and never closed. The depth error must still come first, so the
    // limit is checked on entering a level, before the missing data could be noticed. Arrays and
    // objects are held to the same limit.
    for (int i = 0; i < 65; ++i) {
        arrays += std::string("\x08\x00\x00\x00\x01\x00\x01"
                              "a",
                              8);
    }
    EXPECT_EQ(decodeError(arrays),
              prefix.hideAsString() + " Could not decode AMF value nested deeper than 64 levels");
}

TEST(AMFVal, aBodyNested100000DeepFailsWithoutExhaustingTheStack) {
    // Two ordinary values come first, as in a real command, so the nesting starts at the third
    // value of the list.
    const std::string body = amfString("connect") + amfNumber(1) + nestedObjects(100000);
    AMFEncoding list(AMF0_ENCODING);
    // Goes through the list's loader, the way a message body is read. Decoding has to stop at
    // level 65; following all 100001 levels by recursion could overflow the stack, which would end
    // the test program instead of throwing.
    EXPECT_EQ(errorOf([&] {
                  list.loadFromBitstream(reinterpret_cast<const unsigned char*>(body.data()),
                                         static_cast<int>(body.size()), prefix);
              }),
              prefix.hideAsString() + " Could not decode AMF value nested deeper than 64 levels");
}

} // namespace
