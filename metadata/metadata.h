// The metadata keys (ID3v2 frame ids that name metadata values everywhere in the server) and
// the class `metadata`, which holds one song's tag values by frame id as owned polymorphic
// values and writes them as either metadata document. The keys are built once on first use
// and may be read from any thread; a `metadata` object is used by one thread at a time.
#pragma once

#include "foundation/uniString.h"
#include "metadata/ID3V2.h"

#include <map>
#include <string>

class metadata {
public:
    // The values a song may hold, told apart by their dynamic type.
    class metaValue_base {
    public:
        virtual ~metaValue_base() = default;
        // A new copy, owned by the caller.
        virtual metaValue_base* clone() const = 0;
        // True when the value holds no text at all.
        virtual bool empty() const = 0;
        // The value as XML under `name`; used with the frame id as the name.
        virtual uniString::utf8 toXML(std::string const& name) const = 0;
        // The value as XML under `name`; used with the song-block element names.
        virtual uniString::utf8 toSongXML(std::string const& name) const = 0;
        // The value as plain text.
        virtual uniString::utf8 text() const = 0;
    };

    // One ID3v2 record (see ID3V2.h) as a value.
    template <typename T> class metaValue : public metaValue_base {
    public:
        explicit metaValue(T const& value) : value_(value) {}

        T const& value() const { return value_; }

        metaValue_base* clone() const override { return new metaValue<T>(value_); }
        bool empty() const override { return text().empty(); }
        uniString::utf8 toXML(std::string const& name) const override {
            return ID3V2::toXML(uniString::utf8(name), value_);
        }
        uniString::utf8 toSongXML(std::string const& name) const override { return toXML(name); }
        uniString::utf8 text() const override { return ID3V2::valueText(value_); }

    private:
        T value_;
    };

    // Metadata keys: the ID3v2 frame ids that name the values.
    static std::string const& NAME();    // "TIT2", pattern symbol %N
    static std::string const& ARTIST();  // "TPE1", %R
    static std::string const& ALBUM();   // "TALB", %A
    static std::string const& GENRE();   // "TCON", %G
    static std::string const& YEAR();    // "TYER", %Y
    static std::string const& COMMENT(); // "COMM"
    static std::string const& COMPOSER();
    static std::string const& PUBLISHER();
    static std::string const& TRACKNUMBER();
    static std::string const& DISKNUMBER();
    static std::string const& ALBUMARTIST();
    static std::string const& BAND();
    static std::string const& PERFORMER();
    static std::string const& CONDUCTOR();
    static std::string const& BEATSPERMINUTE();
    static std::string const& LYRICS();
    static std::string const& ENCODERSETTINGS();
    static std::string const& RATING();
    static std::string const& PICTURE();
    static std::string const& CUSTOMTEXT();
    static std::string const& VERSION();
    static std::string const& COPYRIGHT();
    static std::string const& LICENSE();
    static std::string const& ISRC();

    metadata() = default;
    metadata(metadata const& other);
    metadata& operator=(metadata const& other);
    ~metadata();

    // The earliest value stored under the key, or null (also for a stored null).
    metaValue_base* getValue(std::string const& key) const;
    // True when an entry has the key, even one holding null.
    bool hasValue(std::string const& key) const;
    bool noName() const;
    uniString::utf8 getText(std::string const& key) const;

    static uniString::utf8 textOf(metaValue_base const* value);
    static uniString::utf8 xmlOf(std::string const& key, metaValue_base const* value);
    static uniString::utf8 songXmlOf(std::string const& name, metaValue_base const* value);

    // Stores the value after any with the same key and takes ownership of it (null included).
    void addValue(std::string const& key, metaValue_base* value);
    void removeValues(std::string const& key);
    void clear();
    // Clears this object, then holds clones of every non-null value of `other`, in its order.
    void copyFrom(metadata const& other);

    // The frame-id document: declaration, <metadata>, one line per entry, </metadata>.
    uniString::utf8 toXML() const;
    // The song block: <metadata>, <length>, <song> with six fixed lines, </song>, </metadata>.
    uniString::utf8 toSongXML() const;

    // The track gain of the first TXXX user text described as replaygain_track_gain (in lower
    // or upper case); false and `gain` untouched when there is none.
    bool getReplayGain(double& gain) const;
    bool hasReplayGain() const;

private:
    std::multimap<std::string, metaValue_base*> values_;
};
