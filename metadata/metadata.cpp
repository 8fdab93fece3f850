// The metadata keys and the frame map of one song (class `metadata`). The map owns its values;
// a copy holds clones. No locks: an object is used by one thread at a time, and the keys are
// function-local statics built once under the runtime's guard.
#include "metadata/metadata.h"

#include "foundation/stringUtil.h"

#include <cstdlib>
#include <utility>

namespace {

constexpr char xmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
constexpr char songIndent[] = "\t\t";
// The same id that CUSTOMTEXT() returns; the two have to agree for getReplayGain to find values
// stored under that key.
constexpr char userTextKey[] = "TXXX";

// The static outlives every caller, so the reference stays valid; textOf, xmlOf and songXmlOf
// return copies of it for a null value.
uniString::utf8 const& emptyText() {
    static uniString::utf8 const empty;
    return empty;
}

bool isTrackGainDescription(uniString::utf8 const& description) {
    // Just these two spellings count; a mixed-case "Replaygain_Track_Gain" is not recognised.
    return description == "replaygain_track_gain" || description == "REPLAYGAIN_TRACK_GAIN";
}

} // namespace

// Each key is built on its first use and never changed.
std::string const& metadata::NAME() {
    static std::string const key("TIT2");
    return key;
}

std::string const& metadata::ARTIST() {
    static std::string const key("TPE1");
    return key;
}

std::string const& metadata::ALBUM() {
    static std::string const key("TALB");
    return key;
}

std::string const& metadata::GENRE() {
    static std::string const key("TCON");
    return key;
}

std::string const& metadata::YEAR() {
    static std::string const key("TYER");
    return key;
}

std::string const& metadata::COMMENT() {
    static std::string const key("COMM");
    return key;
}

std::string const& metadata::COMPOSER() {
    static std::string const key("TCOM");
    return key;
}

std::string const& metadata::PUBLISHER() {
    static std::string const key("TPUB");
    return key;
}

std::string const& metadata::TRACKNUMBER() {
    static std::string const key("TRCK");
    return key;
}

std::string const& metadata::DISKNUMBER() {
    static std::string const key("TPOS");
    return key;
}

std::string const& metadata::ALBUMARTIST() {
    static std::string const key("TPE2");
    return key;
}

std::string const& metadata::BAND() {
    // The same id as ALBUMARTIST(), so a value added under either key is found, and removed, under
    // the other.
    static std::string const key("TPE2");
    return key;
}

std::string const& metadata::PERFORMER() {
    static std::string const key("TMCL");
    return key;
}

std::string const& metadata::CONDUCTOR() {
    static std::string const key("TPE3");
    return key;
}

std::string const& metadata::BEATSPERMINUTE() {
    static std::string const key("TBPM");
    return key;
}

std::string const& metadata::LYRICS() {
    static std::string const key("USLT");
    return key;
}

std::string const& metadata::ENCODERSETTINGS() {
    static std::string const key("TSSE");
    return key;
}

std::string const& metadata::RATING() {
    static std::string const key("POPM");
    return key;
}

std::string const& metadata::PICTURE() {
    static std::string const key("APIC");
    return key;
}

std::string const& metadata::CUSTOMTEXT() {
    static std::string const key("TXXX");
    return key;
}

std::string const& metadata::VERSION() {
    static std::string const key("TIT3");
    return key;
}

std::string const& metadata::COPYRIGHT() {
    static std::string const key("TCOP");
    return key;
}

std::string const& metadata::LICENSE() {
    static std::string const key("WCOP");
    return key;
}

std::string const& metadata::ISRC() {
    static std::string const key("TSRC");
    return key;
}

metadata::metadata(metadata const& other) {
    copyFrom(other);
}

metadata& metadata::operator=(metadata const& other) {
    // copyFrom clears this object before it reads other, so without this check a self-assignment
    // would lose every value.
    if (this != &other) {
        copyFrom(other);
    }
    return *this;
}

metadata::~metadata() {
    clear();
}

// The map keeps ownership: the caller must not delete the result, and the pointer goes stale once
// removeValues, clear or an assignment drops the entry.
metadata::metaValue_base* metadata::getValue(std::string const& key) const {
    auto const found = values_.find(key);
    return found == values_.end() ? nullptr : found->second;
}

bool metadata::hasValue(std::string const& key) const {
    return values_.count(key) > 0;
}

bool metadata::noName() const {
    // Tests for an entry, not for text: a title stored as null or as blank text still counts as a
    // name.
    return !hasValue(NAME());
}

// An absent key, a stored null and a value without text all give empty text here; hasValue tells
// an absent key from the other two.
uniString::utf8 metadata::getText(std::string const& key) const {
    return textOf(getValue(key));
}

uniString::utf8 metadata::textOf(metaValue_base const* value) {
    return value ? value->text() : emptyText();
}

uniString::utf8 metadata::xmlOf(std::string const& key, metaValue_base const* value) {
    return value ? value->toXML(key) : emptyText();
}

uniString::utf8 metadata::songXmlOf(std::string const& name, metaValue_base const* value) {
    return value ? value->toSongXML(name) : emptyText();
}

// The value has to come from new and be added once only, since removeValues and clear delete it
// through the stored pointer.
void metadata::addValue(std::string const& key, metaValue_base* value) {
    // A multimap inserts after the entries with an equal key, which keeps insertion order.
    values_.insert(std::make_pair(key, value));
}

void metadata::removeValues(std::string const& key) {
    auto const range = values_.equal_range(key);
    // Erasing map entries does not free what they point to, so the values are deleted first. The
    // erase has to follow at once, as the entries hold dead pointers until then. A stored null is
    // harmless to delete.
    for (auto it = range.first; it != range.second; ++it) {
        delete it->second;
    }
    values_.erase(range.first, range.second);
}

void metadata::clear() {
    for (auto& entry : values_) {
        delete entry.second;
    }
    values_.clear();
}

// Each value is cloned through its virtual clone, so the two objects share nothing and keep their
// dynamic types. Null entries are dropped, so hasValue may be true in the source and false in the
// copy.
void metadata::copyFrom(metadata const& other) {
    clear();
    for (auto const& entry : other.values_) {
        if (entry.second) {
            addValue(entry.first, entry.second->clone());
        }
    }
}

uniString::utf8 metadata::toXML() const {
    std::string const eol = stringUtil::eol();
    uniString::utf8 result(xmlDeclaration);
    result += eol;
    result += "<metadata>" + eol;
    // The multimap gives entries in key order, so "TALB" comes before "TIT2" whatever the order of
    // adding; entries with one key keep their insertion order. A null value leaves an empty line.
    for (auto const& entry : values_) {
        result += xmlOf(entry.first, entry.second);
        result += eol;
    }
    result += "</metadata>" + eol;
    return result;
}

uniString::utf8 metadata::toSongXML() const {
    // Pairs each key function with its element name. The table sets the order of the lines,
    // independent of the map's key order.
    static std::pair<std::string const& (*)(), char const*> const songFields[] = {
        {&metadata::NAME, "name"},       {&metadata::ARTIST, "artist"}, {&metadata::ALBUM, "album"},
        {&metadata::COMMENT, "comment"}, {&metadata::GENRE, "genre"},   {&metadata::YEAR, "year"},
    };
    std::string const eol = stringUtil::eol();
    uniString::utf8 result("<metadata>" + eol);
    result += "\t<length>0</length>" + eol;
    result += "\t<song>" + eol;
    for (auto const& field : songFields) {
        result += songIndent;
        // getValue gives one value per key, so further comments or genres are left out. For a
        // missing field songXmlOf returns empty text, and the line holds just its two tabs.
        result += songXmlOf(field.second, getValue(field.first()));
        result += eol;
    }
    result += "\t</song>" + eol;
    result += "</metadata>" + eol;
    return result;
}

bool metadata::getReplayGain(double& gain) const {
    using userTextValue = metaValue<ID3V2::userText_t>;
    // A song may hold several user texts under this one key, so the whole range is searched until
    // a description fits.
    auto const range = values_.equal_range(userTextKey);
    for (auto it = range.first; it != range.second; ++it) {
        // The cast gives null both for a stored null and for a value of another record type, so
        // either is passed over.
        auto const* userText = dynamic_cast<userTextValue const*>(it->second);
        if (userText == nullptr || !isTrackGainDescription(userText->value().description)) {
            continue;
        }
        // atof reads the leading number and ignores the rest, so "-6.50 dB" gives -6.5. Text that
        // does not start with a number gives 0, and the result is still true.
        gain = std::atof(userText->value().value.hideAsString().c_str());
        return true;
    }
    return false;
}

// Tells whether a track gain entry exists, not whether it is non-zero: a stored gain of 0 also
// gives true. The parsed number is thrown away.
bool metadata::hasReplayGain() const {
    double gain = 0;
    return getReplayGain(gain);
}
