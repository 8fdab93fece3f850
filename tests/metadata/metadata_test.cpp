// Tests of the metadata frame map: ownership of its values (counted by a test value type),
// look-ups, copies, the two documents it writes and the replay gain.
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using userTextValue = metadata::metaValue<ID3V2::userText_t>;
using textValue = metadata::metaValue<uniString::utf8>;

// A value that counts its live instances, so that the tests see every destruction.
class countedValue : public metadata::metaValue_base {
public:
    // The counter belongs to the test and is shared by reference, so clones made by the map are
    // counted along with the originals. Tests that look only at the count can leave out the text.
    explicit countedValue(int& live, std::string text = "v") : live_(live), text_(std::move(text)) {
        ++live_;
    }
    // The map deletes its values through the base class, so this runs only because the base
    // destructor is virtual; the override keyword makes the compiler check that.
    ~countedValue() override { --live_; }
    // Goes through the counting constructor. The implicit copy constructor would not raise the
    // counter, yet the destructor would still lower it.
    metaValue_base* clone() const override { return new countedValue(live_, text_); }
    bool empty() const override { return text_.empty(); }
    uniString::utf8 toXML(std::string const& name) const override {
        return uniString::utf8("<" + name + ">" + text_ + "</" + name + ">");
    }
    // The extra " song" in the opening tag shows in a document which of the two writing methods
    // the map called.
    uniString::utf8 toSongXML(std::string const& name) const override {
        return uniString::utf8("<" + name + " song>" + text_ + "</" + name + ">");
    }
    uniString::utf8 text() const override { return uniString::utf8(text_); }

private:
    int& live_;
    std::string text_;
};

// Returns a new object that the caller owns until addValue takes it over. The description comes
// first, the text second.
userTextValue* userText(char const* description, char const* value) {
    return new userTextValue(ID3V2::userText_t{description, value});
}

// A null value can be told from a missing key only by hasValue, since getValue returns null for
// both. noName goes by the presence of the TIT2 key, so a null entry already makes it false.
TEST(metadata, nullValueCountsAsPresentButReadsAsNothing) {
    metadata m;
    EXPECT_EQ(m.getValue("TIT2"), nullptr);
    EXPECT_FALSE(m.hasValue("TIT2"));
    EXPECT_TRUE(m.noName());
    m.addValue("TIT2", nullptr);
    EXPECT_EQ(m.getValue("TIT2"), nullptr);
    EXPECT_TRUE(m.hasValue("TIT2"));
    EXPECT_FALSE(m.noName());
    EXPECT_EQ(m.getText("TIT2"), "");
    // The static helpers turn a null value into empty text, so they can be called with whatever
    // getValue returned.
    EXPECT_EQ(metadata::xmlOf("TIT2", nullptr), "");
    EXPECT_EQ(metadata::songXmlOf("name", nullptr), "");
}

TEST(metadata, valuesUnderOneKeyKeepOrderAndAreAllDestroyed) {
    int live = 0;
    {
        metadata m;
        // Kept as a raw pointer only to check below that getValue returns the value added first.
        auto* first = new countedValue(live, "1");
        m.addValue("TXXX", first);
        m.addValue("TXXX", new countedValue(live, "2"));
        m.addValue("TIT2", new countedValue(live, "t"));
        EXPECT_EQ(m.getValue("TXXX"), first);
        EXPECT_EQ(m.getText("TXXX"), "1");
        // Takes out both TXXX values at once: of three live instances only the TIT2 one remains.
        m.removeValues("TXXX");
        EXPECT_EQ(live, 1);
        EXPECT_FALSE(m.hasValue("TXXX"));
        // Removing a key that is not there changes nothing.
        m.removeValues("absent");
        EXPECT_EQ(live, 1);
        m.addValue("TPE1", new countedValue(live));
        m.clear();
        EXPECT_EQ(live, 0);
        // The map can be filled again after clear; this value is left in it on purpose, for the
        // end of the block.
        m.addValue("TPE1", new countedValue(live));
    }
    EXPECT_EQ(live, 0); // the destructor frees what is left
}

TEST(metadata, copiesHoldClonesAndDropNullValues) {
    int live = 0;
    metadata original;
    original.addValue("TALB", nullptr);
    auto* value = new countedValue(live, "x");
    original.addValue("TIT2", value);

    metadata copied(original);
    EXPECT_FALSE(copied.hasValue("TALB"));
    ASSERT_NE(copied.getValue("TIT2"), nullptr);
    // A different address with the same text proves a deep copy. With a shared pointer both maps
    // would delete the same object.
    EXPECT_NE(copied.getValue("TIT2"), value);
    EXPECT_EQ(copied.getText("TIT2"), "x");
    EXPECT_EQ(live, 2);

    metadata assigned;
    // This value must go when the assignment replaces the contents. The count runs from 2 to 3
    // here, back to 2 as it is destroyed, and to 3 again with the clone of TIT2.
    assigned.addValue("TPE1", new countedValue(live));
    assigned = original;
    EXPECT_FALSE(assigned.hasValue("TPE1"));
    EXPECT_FALSE(assigned.hasValue("TALB"));
    EXPECT_EQ(assigned.getText("TIT2"), "x");
    EXPECT_EQ(live, 3);

    // Assigning an object to itself keeps its values.
    metadata& self = assigned;
    // An assignment that cleared its target before copying would find its source empty here. The
    // unchanged count below also rules out a leaked set of clones.
    assigned = self;
    EXPECT_EQ(assigned.getText("TIT2"), "x");
    EXPECT_EQ(live, 3);
}

TEST(metadata, frameIdDocument) {
    metadata m;
    EXPECT_EQ(m.toXML(), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<metadata>\n</metadata>\n");
    m.addValue("TPE1", new textValue("A & B"));
    m.addValue("TIT2", new textValue("Song"));
    m.addValue("TALB", nullptr);
    // Frames come in key order, not in the order added. The null TALB sorts first and leaves an
    // empty line, because its empty XML still gets a line end.
    EXPECT_EQ(m.toXML(), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                         "<metadata>\n"
                         "\n"
                         "<TIT2>Song</TIT2>\n"
                         "<TPE1>A &amp; B</TPE1>\n"
                         "</metadata>\n");
}

TEST(metadata, songBlock) {
    metadata m;
    // The song block has six fixed slots, and each is written with its indentation and line end
    // even when it has no value.
    EXPECT_EQ(m.toSongXML(), "<metadata>\n\t<length>0</length>\n\t<song>\n"
                             "\t\t\n\t\t\n\t\t\n\t\t\n\t\t\n\t\t\n"
                             "\t</song>\n</metadata>\n");
    int live = 0;
    m.addValue(metadata::YEAR(), new textValue("1999"));
    m.addValue(metadata::NAME(), new textValue("Song"));
    m.addValue(metadata::COMMENT(), new countedValue(live, "c"));
    // Name, comment and year fill the first, fourth and sixth slots, whatever the order they were
    // added in; the other three stay blank.
    EXPECT_EQ(m.toSongXML(), "<metadata>\n\t<length>0</length>\n\t<song>\n"
                             "\t\t<name>Song</name>\n"
                             "\t\t\n"
                             "\t\t\n"
                             "\t\t<comment song>c</comment>\n"
                             "\t\t\n"
                             "\t\t<year>1999</year>\n"
                             "\t</song>\n</metadata>\n");
}

TEST(metadata, replayGainFromUserText) {
    // A start value that no frame here contains, so that the check after the failed look-ups shows
    // the variable was left untouched.
    double gain = 1.5;
    metadata m;
    EXPECT_FALSE(m.getReplayGain(gain));
    m.addValue("TXXX", nullptr);
    m.addValue("TXXX", new textValue("replaygain_track_gain")); // not a user-text value
    m.addValue("TXXX", userText("ReplayGain_Track_Gain", "-1 dB"));
    // The last near miss, a right description under another key. Before it come a null, a value of
    // another type and a description in mixed case; none may be taken for a gain.
    m.addValue("TXX", userText("replaygain_track_gain", "-2 dB"));
    EXPECT_FALSE(m.getReplayGain(gain));
    EXPECT_FALSE(m.hasReplayGain());
    EXPECT_EQ(gain, 1.5);

    // The description matches in all lower or all upper case. Both entries below TXXX qualify, and
    // the first one added wins, hence -6.5 and not -3. That number is exact in binary, so
    // comparing for equality holds.
    m.addValue("TXXX", userText("replaygain_track_gain", "-6.5 dB"));
    m.addValue("TXXX", userText("REPLAYGAIN_TRACK_GAIN", "-3 dB"));
    EXPECT_TRUE(m.getReplayGain(gain));
    EXPECT_EQ(gain, -6.5);
    EXPECT_TRUE(m.hasReplayGain());

    metadata noNumber;
    // A matching description counts as found even if its text holds no number; the gain is then
    // overwritten with 0.
    noNumber.addValue("TXXX", userText("REPLAYGAIN_TRACK_GAIN", "loud"));
    EXPECT_TRUE(noNumber.getReplayGain(gain));
    EXPECT_EQ(gain, 0.0);
}

TEST(metadata, recordValuesWriteTheirRecords) {
    userTextValue const value(ID3V2::userText_t{"desc", "<v>"});
    // The description becomes the id attribute and the text is escaped, whereas text() returns it
    // raw.
    EXPECT_EQ(value.toXML("TXXX"), "<TXXX id=\"desc\">&lt;v&gt;</TXXX>");
    EXPECT_EQ(value.text(), "<v>");
    EXPECT_FALSE(value.empty());
    // clone() hands over a new object, so the test has to own it.
    std::unique_ptr<metadata::metaValue_base> clone(value.clone());
    EXPECT_EQ(clone->toSongXML("comment"), "<comment id=\"desc\">&lt;v&gt;</comment>");
}

// Frames of each text encoding, decoded from their payload bytes into the map.
TEST(metadata, holdsFramesDecodedFromEachEncoding) {
    using bytes_t = std::vector<unsigned char>;
    metadata m;
    // In the format "es" the first payload byte selects the encoding and the rest is one string.
    // The decoded text is UTF-8 whatever the source encoding was.
    auto addText = [&m](std::string const& frameId, bytes_t const& payload) {
        uniString::utf8 text;
        ID3V2::fromStringList(ID3V2::toStringList(payload, "es"), text);
        m.addValue(frameId, new textValue(text));
    };
    // The byte F6 is U+00F6 and becomes C3 B6 in the document; the closing zero byte is not part
    // of the text.
    addText("TPE1", {0x00, 'B', 'j', 0xF6, 'r', 'k', 0x00});              // ISO-8859-1
    // The mark FF FE announces little-endian units, so F3 00 is U+00F3 and is written as C3 B3.
    addText("TIT2", {0x01, 0xFF, 0xFE, 'J', 0, 0xF3, 0, 'g', 0, 'a', 0}); // UTF-16, mark
    addText("TALB", {0x02, 0, 'A', 0, '&', 0, 'B'});                      // UTF-16BE
    addText("TCON", {0x03, 'P', 'o', 'p', 0xC3, 0xA9, 0x00});             // UTF-8

    ID3V2::userText_t gain;
    // The format "ess" reads a description and then a value, split by a zero unit of two bytes.
    // There is no byte order mark, and the units are read as little-endian, which gives "g" and
    // "-2".
    ID3V2::fromStringList(ID3V2::toStringList({0x01, 'g', 0, 0, 0, '-', 0, '2', 0}, "ess"), gain);
    m.addValue("TXXX", new userTextValue(gain));
    ID3V2::fromStringList(
        ID3V2::toStringList(bytes_t{0x03, 'r', 'e',  'p', 'l', 'a', 'y', 'g', 'a', 'i',
                                    'n',  '_', 't',  'r', 'a', 'c', 'k', '_', 'g', 'a',
                                    'i',  'n', 0x00, '-', '6', '.', '5', ' ', 'd', 'B'},
                            "ess"),
        gain);
    // The record variable was filled a second time, yet the document below shows both gains: the
    // first value holds its own copy.
    m.addValue("TXXX", new userTextValue(gain));

    EXPECT_EQ(m.toXML(), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                         "<metadata>\n"
                         "<TALB>A&amp;B</TALB>\n"
                         "<TCON>Pop\xC3\xA9</TCON>\n"
                         "<TIT2>J\xC3\xB3ga</TIT2>\n"
                         "<TPE1>Bj\xC3\xB6rk</TPE1>\n"
                         "<TXXX id=\"g\">-2</TXXX>\n"
                         "<TXXX id=\"replaygain_track_gain\">-6.5 dB</TXXX>\n"
                         "</metadata>\n");
    double value = 0;
    // The first TXXX entry has the description "g" and is passed over; the number is taken from
    // "-6.5 dB" without its unit.
    EXPECT_TRUE(m.getReplayGain(value));
    EXPECT_EQ(value, -6.5);

    // A truncated frame throws before anything reaches the map.
    EXPECT_THROW(ID3V2::toStringList({0x01, 0x3D, 0xD8}, "es"), uniString::badUnicodeData);
}

} // namespace
