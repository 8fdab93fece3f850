// filenameMetadata: splits a song title written like a file name ("Artist - Title (1999)") into
// tagged values under a pattern ("%R - %N (%Y)"). Symbols: %N title, %R artist, %A album,
// %G genre, %Y four-digit year, %# digits (not kept), * any text (not kept), [ ... ] an optional
// sequence, %% a literal percent sign; other text matches itself. Matching runs from the end of
// the title towards its start. Values are keyed by ID3v2 frame id (metadata::NAME() ...).
// One object is used by one thread at a time.
#pragma once

#include "foundation/uniString.h"

#include <map>

class filenameMetadata {
public:
    using tokenMap_t = std::map<uniString::utf8, uniString::utf8>;

    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(filenameMetadata const&) = delete;
    filenameMetadata& operator=(filenameMetadata const&) = delete;

    // Compiles the pattern. Throws std::runtime_error for a bad pattern and
    // uniString::badUnicodeData for a pattern that is not UTF-8.
    void setPattern(uniString::utf8 const& pattern);
    // Matches the text; on success the token map is replaced, on failure (std::runtime_error
    // or a class derived from it) it keeps its contents.
    void parse(uniString::utf8 const& data);

    tokenMap_t const& getTokens() const;
    std::size_t countTokens() const;
    // The value under the key; an absent key is inserted with an empty value.
    uniString::utf8& operator[](uniString::utf8 const& key);
    void deleteToken(uniString::utf8 const& key);

    class impl;

private:
    impl* impl_;
};
