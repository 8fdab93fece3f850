// ID3v2 frame payloads as typed records: a format-driven decoder that splits the payload bytes
// into UTF-8 strings, fillers that build records from those strings, and writers that give a
// record's XML elements and its principal text. Pure functions; any thread may call them.
// Tag and frame headers are the caller's business: these start from one frame's payload.
#pragma once

#include "foundation/uniString.h"

#include <string>
#include <vector>

namespace ID3V2 {

// A number with an optional total, as in "3/12" (track or disc position).
struct numberWithTotal_t {
    uniString::utf8 number;
    uniString::utf8 total;
};

// User-defined text (TXXX). Written only when a field is set.
struct userText_t {
    uniString::utf8 description;
    uniString::utf8 value;
};

// User-defined link (WXXX): description and URL. Written only when a field is set.
struct userURL_t {
    uniString::utf8 id;
    uniString::utf8 text;
};

// Unique file identifier (UFID): owner and identifier. Always written.
struct uniqueFileId_t {
    uniString::utf8 id;
    uniString::utf8 text;
};

// Private frame (PRIV): owner and data. Always written.
struct privateData_t {
    uniString::utf8 id;
    uniString::utf8 text;
};

// Text with a language and a description: a comment (COMM).
struct languageText_t {
    uniString::utf8 language;
    uniString::utf8 id;
    uniString::utf8 text;
};

// Text with a language and a description: unsynchronised lyrics (USLT).
struct lyricsText_t {
    uniString::utf8 language;
    uniString::utf8 id;
    uniString::utf8 text;
};

// Popularimeter (POPM).
struct popularimeter_t {
    uniString::utf8 email;
    uniString::utf8 rating;
    uniString::utf8 counter;
};

// Attached picture (APIC); data is Base64 text.
struct picture_t {
    uniString::utf8 mime;
    uniString::utf8 type;
    uniString::utf8 id;
    uniString::utf8 data;
};

// General encapsulated object (GEOB); data is Base64 text.
struct encapsulatedObject_t {
    uniString::utf8 mime;
    uniString::utf8 filename;
    uniString::utf8 id;
    uniString::utf8 data;
};

// An ID3v2 timestamp, year to second; numbers as written, unset parts empty.
struct timestamp_t {
    uniString::utf8 year;
    uniString::utf8 month;
    uniString::utf8 day;
    uniString::utf8 hour;
    uniString::utf8 minute;
    uniString::utf8 second;
};

// One genre of a TCON list: the text between parentheses (an ID3v1 genre number in
// well-formed data) and the genre text.
struct genreEntry {
    uniString::utf8 v1Genre;
    uniString::utf8 text;

    genreEntry() = default;
    genreEntry(genreEntry const&) = default;
    genreEntry& operator=(genreEntry const&) = default;
    ~genreEntry() = default;
};

using textList_t = std::vector<uniString::utf8>;
using genreList_t = std::vector<genreEntry>;

// Splits a payload as the format says: e (encoding byte), s (string in the current encoding),
// u (ISO-8859-1 string), l (language code), c (byte as a number), y (big-endian counter of the
// rest), b (Base64 of the rest, ends decoding), + (repeat the item before). Empty strings at the
// end of the result are dropped. Throws std::runtime_error or uniString::badUnicodeData.
textList_t toStringList(std::vector<unsigned char> const& data, char const* format);

// Fill a record from decoded strings. Fields the list does not reach keep their values; only
// the genre list is cleared first. The timestamp and genre forms throw std::runtime_error.
void fromStringList(textList_t const& fields, uniString::utf8& record);
void fromStringList(textList_t const& fields, textList_t& record);
void fromStringList(textList_t const& fields, numberWithTotal_t& record);
void fromStringList(textList_t const& fields, userText_t& record);
void fromStringList(textList_t const& fields, userURL_t& record);
void fromStringList(textList_t const& fields, uniqueFileId_t& record);
void fromStringList(textList_t const& fields, privateData_t& record);
void fromStringList(textList_t const& fields, languageText_t& record);
void fromStringList(textList_t const& fields, lyricsText_t& record);
void fromStringList(textList_t const& fields, popularimeter_t& record);
void fromStringList(textList_t const& fields, picture_t& record);
void fromStringList(textList_t const& fields, encapsulatedObject_t& record);
void fromStringList(textList_t const& fields, timestamp_t& record);
void fromStringList(textList_t const& fields, genreList_t& record);

// The record's principal text.
uniString::utf8 valueText(uniString::utf8 const& record);
uniString::utf8 valueText(textList_t const& record);
uniString::utf8 valueText(numberWithTotal_t const& record);
uniString::utf8 valueText(userText_t const& record);
uniString::utf8 valueText(userURL_t const& record);
uniString::utf8 valueText(uniqueFileId_t const& record);
uniString::utf8 valueText(privateData_t const& record);
uniString::utf8 valueText(languageText_t const& record);
uniString::utf8 valueText(lyricsText_t const& record);
uniString::utf8 valueText(popularimeter_t const& record);
uniString::utf8 valueText(picture_t const& record);
uniString::utf8 valueText(encapsulatedObject_t const& record);
uniString::utf8 valueText(timestamp_t const& record);
uniString::utf8 valueText(genreList_t const& record);

// The record as XML element(s) named `name`; texts are escaped, the name is written as given.
uniString::utf8 toXML(uniString::utf8 const& name, uniString::utf8 const& record);
uniString::utf8 toXML(uniString::utf8 const& name, textList_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, numberWithTotal_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, userText_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, userURL_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, uniqueFileId_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, privateData_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, languageText_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, lyricsText_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, popularimeter_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, picture_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, encapsulatedObject_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, timestamp_t const& record);
uniString::utf8 toXML(uniString::utf8 const& name, genreList_t const& record);

// Appends the Base64 text (RFC 4648, "=" completion) of `length` bytes to `out`.
void base64Encode(char const* data, unsigned long length, std::string& out);

} // namespace ID3V2
