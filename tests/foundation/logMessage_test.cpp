// Tests of log records and their log line: types, time stamp, field order and layout.
#include "foundation/logMessage.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

using ZELT_logger::message;

namespace {

// Builds records of several types and checks what they show: the type letter, the fields, the time
// stamp and the finished log line. Records come from the make functions, which store their text
// under the key "msg", or from withFields(), which fills the field map by hand. A stamp cannot be
// known in advance, so the line tests put the record's own stamp in front of the expected rest or
// skip its 19 characters.
std::string text(const uniString::utf8& u) {
    return u.hideAsString();
}

// The order of the given pairs is lost in the map, which sorts by key, and a repeated key would
// keep its last value.
message withFields(message::message_t type,
                   std::initializer_list<std::pair<const char*, const char*>> fields) {
    message::fields_t map;
    for (const auto& f : fields)
        map[uniString::utf8(f.first)] = uniString::utf8(f.second);
    return message(type, map);
}

} // namespace

TEST(logMessage, makersSetTheTypeAndTheMsgField) {
    struct row {
        message record;
        char letter;
    };
    const row rows[] = {{message::makeDebug("d"), 'D'},
                        {message::makeInfo("i"), 'I'},
                        {message::makeWarning("w"), 'W'},
                        {message::makeError("e"), 'E'}};
    for (const row& r : rows) {
        EXPECT_EQ(r.letter, r.record.typeAsChar());
        EXPECT_EQ(r.letter, static_cast<char>(r.record.getType()));
        ASSERT_EQ(1u, r.record.getFields().size());
        EXPECT_EQ("msg", text(r.record.getFields().begin()->first));
        // In ASCII a small letter lies 32 above its capital: 'D' is 68, and 100 is 'd', the text
        // given to makeDebug.
        EXPECT_EQ(std::string(1, static_cast<char>(r.letter + 32)),
                  text(r.record.getFields().begin()->second));
        EXPECT_FALSE(r.record.done());
        EXPECT_FALSE(r.record.rotate());
    }
    EXPECT_TRUE(message::makeDone().done());
    EXPECT_TRUE(message::makeDone().getFields().empty());
    EXPECT_TRUE(message(message::typeRotate, message::fields_t()).rotate());
}

TEST(logMessage, timeStampIsTheLocalTimeOfMaking) {
    // The two clock readings enclose the making of the record, so its stamp must lie between them.
    const time_t before = time(nullptr);
    const message record = message::makeInfo("x");
    const time_t after = time(nullptr);
    const std::string stamp = text(record.getTimestamp());
    // Ten characters of date, a space and eight of time make 19.
    ASSERT_EQ(19u, stamp.size()) << stamp;
    struct tm parsed {};
    // strptime() returns the place where parsing stopped; the terminator there shows that nothing
    // follows the seconds.
    const char* end = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &parsed);
    ASSERT_NE(nullptr, end);
    EXPECT_EQ('\0', *end);
    // Lets mktime() find out whether daylight saving time applies. The zero left by the
    // initialisation would claim standard time and could shift the result by an hour.
    parsed.tm_isdst = -1;
    const time_t made = mktime(&parsed);
    EXPECT_GE(made, before - 1); // a change of daylight saving time may blur one second
    EXPECT_LE(made, after + 1);
}

TEST(logMessage, lineHoldsStampTypeAndFieldsInKeyOrder) {
    struct row {
        message record;
        std::string afterStamp;
    };
    // A field with an empty key is left out, and an empty map leaves just stamp and letter. A line
    // feed inside a value is kept as it is. Keys sort by byte, so "B" (0x42) comes before "a"
    // (0x61).
    const row rows[] = {
        {message::makeInfo("<***>\tLogger startup"), "\tI\tmsg:<***>\tLogger startup\n"},
        {withFields(message::typeWarning, {{"b", "2"}, {"a", "1"}}), "\tW\ta:1\tb:2\n"},
        {withFields(message::typeError, {{"", "hidden"}, {"k", "v"}}), "\tE\tk:v\n"},
        {withFields(message::typeDebug, {}), "\tD\n"},
        {message::makeError("two\nlines"), "\tE\tmsg:two\nlines\n"},
        {withFields(message::typeInfo, {{"B", "x"}, {"a", "y"}}), "\tI\tB:x\ta:y\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(text(r.record.getTimestamp()) + r.afterStamp,
                  text(ZELT_logger::logLine(r.record)));
    }
}

TEST(logMessage, lineKeepsHighBytesUnchanged) {
    // C3 A9 is a valid UTF-8 pair, FF never occurs in UTF-8 and 01 is a control byte. The array
    // has no terminator, so its size is passed along.
    const unsigned char bytes[] = {0xC3, 0xA9, 0xFF, 0x01};
    const message record = message::makeInfo(uniString::utf8(bytes, sizeof bytes));
    const std::string line = text(ZELT_logger::logLine(record));
    // Cuts off the 19 characters of the stamp, leaving the part that is the same on every run.
    EXPECT_EQ(std::string("\tI\tmsg:\xC3\xA9\xFF\x01\n"), line.substr(19));
}
