// The properties of AMF objects and ECMA arrays: ownership, decoding up to the end marker,
// serialisation and listing. Pure; one connection's network thread.
#include "protocols/rtmp/AMFPropertyMap.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "protocols/rtmp/AMFVal.h"
#include "protocols/rtmp/AMFWire.h"

#include <stdexcept>

namespace {
// Keeps named values for objects and ECMA arrays and turns them into wire bytes and back. Decoding
// alternates between reading a name here and letting AMFVal::decode read the value, which comes
// back into this code for a nested object or array. Both directions rely on the three-byte end
// marker, since no property count is used. The map owns its values and holds no null pointer,
// which copying, writing and listing depend on.
constexpr unsigned char endMarker[] = {0x00, 0x00, AMF0_OBJECT_END};
} // namespace

AMFPropertyMap::AMFPropertyMap() = default;

AMFPropertyMap::AMFPropertyMap(const AMFPropertyMap& other) {
    // The dereference needs no check: addProperty refuses null and decodeProperties stores only
    // values it has just made.
    for (const auto& property : other.m_properties) {
        m_properties[property.first] = std::make_unique<AMFVal>(*property.second);
    }
}

AMFPropertyMap& AMFPropertyMap::operator=(const AMFPropertyMap& other) {
    if (this != &other) {
        // Copying first means that a throw leaves this map as it was; after the swap the former
        // values are freed with the local copy.
        AMFPropertyMap copy(other);
        m_properties.swap(copy.m_properties);
    }
    return *this;
}

// Defined here because the header only forward-declares AMFVal, and unique_ptr needs the complete
// type to delete a value.
AMFPropertyMap::AMFPropertyMap(AMFPropertyMap&& other) noexcept = default;
AMFPropertyMap& AMFPropertyMap::operator=(AMFPropertyMap&& other) noexcept = default;
AMFPropertyMap::~AMFPropertyMap() = default;

void AMFPropertyMap::clear() {
    m_properties.clear();
}

void AMFPropertyMap::addProperty(const uniString::utf8& name, AMFVal* value) {
    // Taken over before either check, so that both throws below free the value.
    std::unique_ptr<AMFVal> owned(value);
    if (!owned) {
        throwEx<std::runtime_error>(uniString::utf8("addProperty") + " value is null.");
    }
    if (m_properties.count(name) != 0) {
        throwEx<std::runtime_error>(uniString::utf8("addProperty") + " property " + name +
                                    " already exists");
    }
    m_properties[name] = std::move(owned);
}

void AMFPropertyMap::decodeProperties(const unsigned char*& cursor, int& remaining, int encoding,
                                      const uniString::utf8& prefix, int depth,
                                      const decodeTexts_t& texts) {
    const unsigned char* at = cursor;
    int left = remaining;
    map_t collected;
    for (;;) {
        if (left < 3) {
            throwEx<std::runtime_error>(prefix + texts.tooShort);
        }
        // A zero name length is tested before any name is read, so an empty name is never accepted
        // as a property.
        if (at[0] == 0 && at[1] == 0) {
            if (at[2] != AMF0_OBJECT_END) {
                throwEx<std::runtime_error>(prefix + texts.nullKey);
            }
            m_properties.swap(collected);
            cursor = at + 3;
            remaining = left - 3;
            return;
        }
        // A property takes at least 4 bytes: two of length, one of name and one marker. Exactly 3
        // bytes can only be the end marker.
        if (left < 4) {
            throwEx<std::runtime_error>(prefix + texts.tooShortForKey);
        }
        const int nameLength = AMFWire::readBE16(at);
        at += 2;
        left -= 2;
        // For 00 03 61 62 63 05 the length is 3, the name is "abc" and the value is a null, 6
        // bytes in all.
        if (left < nameLength) {
            throwEx<std::runtime_error>(prefix + texts.keyTooShort);
        }
        const uniString::utf8 name(at, static_cast<unsigned long>(nameLength));
        at += nameLength;
        left -= nameLength;
        auto value = std::make_unique<AMFVal>();
        // Moves at and left past the whole value, including a nested object's own end marker, so
        // the next turn starts at this map's next property.
        value->decode(at, left, encoding, prefix, depth);
        collected[name] = std::move(value); // a name given twice keeps the later value
    }
}

void AMFPropertyMap::serializeProperties(std::vector<unsigned char>& out, int encoding,
                                         const uniString::utf8& prefix) const {
    for (const auto& property : m_properties) {
        AMFWire::appendShortString(out, property.first, prefix, "property name");
        property.second->serialize(out, encoding, prefix);
    }
    out.insert(out.end(), std::begin(endMarker), std::end(endMarker));
}

uniString::utf8 AMFPropertyMap::prettyPrint(int encoding, const uniString::utf8& indent) const {
    const uniString::utf8 inner = indent + "\t";
    uniString::utf8 text = indent + "{" + stringUtil::eol();
    for (const auto& property : m_properties) {
        // The value's listing begins with the indent it is given, so inner appears twice on a
        // scalar's line: before the name and again after the colon.
        text += inner + property.first + ": " + property.second->prettyPrint(encoding, inner) +
                stringUtil::eol();
    }
    return text + indent + "}";
}
