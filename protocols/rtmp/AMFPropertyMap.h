// AMFPropertyMap: what an AMF object and an ECMA array share: their properties, a map from name
// to an owned value, ordered by the names' bytes compared as unsigned bytes, so that iteration,
// serialisation and listing run in that order whatever the order of adding. The decoding of the
// properties up to the end marker, their serialisation and their listing live here; each of the
// two classes supplies its own error texts and its own framing. Pure; values belong to one
// connection's network thread.
#pragma once

#include "foundation/uniString.h"

#include <map>
#include <memory>
#include <vector>

class AMFVal;

class AMFPropertyMap {
public:
    using map_t = std::map<uniString::utf8, std::unique_ptr<AMFVal>>;

    AMFPropertyMap();
    // Copies make a new value for every property (deep copy).
    AMFPropertyMap(const AMFPropertyMap& other);
    AMFPropertyMap& operator=(const AMFPropertyMap& other);
    AMFPropertyMap(AMFPropertyMap&& other) noexcept;
    AMFPropertyMap& operator=(AMFPropertyMap&& other) noexcept;
    ~AMFPropertyMap();

    void clear();
    // Takes ownership of value (made with new), also when it throws: "addProperty property
    // <name> already exists" for a name already present, "addProperty value is null." for null.
    void addProperty(const uniString::utf8& name, AMFVal* value);

    const map_t& properties() const { return m_properties; }

    // I "{", then per property I, a tab, the name, ": " and the value listed with I plus a tab,
    // each on its own line; then I "}" without a line end.
    uniString::utf8 prettyPrint(int encoding, const uniString::utf8& indent) const;

protected:
    // The error texts of one kind of map (each follows the caller's error prefix).
    struct decodeTexts_t {
        const char* tooShort;       // fewer than 3 bytes where a property or the end must be
        const char* nullKey;        // two zero bytes not followed by the end marker
        const char* tooShortForKey; // fewer than 4 bytes where a property must be
        const char* keyTooShort;    // a name longer than the bytes behind its length
    };

    // Reads properties up to the end marker 00 00 09. The properties are collected apart and
    // replace the map's contents only once the end marker is read; on a failure the map keeps
    // its contents and cursor and remaining are unchanged. depth is the nesting level of the
    // properties' values.
    void decodeProperties(const unsigned char*& cursor, int& remaining, int encoding,
                          const uniString::utf8& prefix, int depth, const decodeTexts_t& texts);
    // Every property (16-bit name length, name, value), then the end marker.
    void serializeProperties(std::vector<unsigned char>& out, int encoding,
                             const uniString::utf8& prefix) const;

private:
    map_t m_properties;
};
