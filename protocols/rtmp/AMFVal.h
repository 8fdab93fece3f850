// AMFVal: one AMF value as the RTMP listener reads and writes it: of AMF0 the number, boolean,
// string, null, undefined, anonymous object and ECMA array, of AMF3 only the double. A value
// carries every slot at once; its two markers say which slot counts (the AMF0 marker when it is
// read or written as AMF0, the AMF3 marker for AMF3). Every other type is refused with an
// exception. Numbers on the wire are big-endian IEEE 754 doubles. No socket, clock or lock; the
// decoder reads the rtmpclientdebug setting and logs at debug level with it on. A value belongs
// to one connection's network thread.
#pragma once

#include "foundation/uniString.h"
#include "protocols/rtmp/AMFEMCAArray.h"
#include "protocols/rtmp/AMFMarkers.h"
#include "protocols/rtmp/AMFObject.h"

#include <cstdint>
#include <vector>

class AMFVal {
public:
    // Objects and ECMA arrays nest at most this deep: decoding recurses once per level, and a
    // small hostile body would otherwise exhaust a network thread's stack.
    static constexpr int maxNestingDepth = 64;

    AMFVal(); // null
    explicit AMFVal(const uniString::utf8& text);
    explicit AMFVal(double number);
    explicit AMFVal(const AMFObject& object);
    explicit AMFVal(const AMFEMCAArray& array);

    // Reads one value at the cursor into this default-constructed value; on return the cursor
    // stands behind it and remaining is reduced by its size. Encoding 3 reads AMF3, any other
    // AMF0. depth counts the objects and arrays around the value. Errors begin with prefix.
    void decode(const unsigned char*& cursor, int& remaining, int encoding,
                const uniString::utf8& prefix, int depth = 0);
    // Appends the value (marker byte first); a type that cannot be written fails after its
    // marker byte is appended.
    void serialize(std::vector<unsigned char>& out, int encoding,
                   const uniString::utf8& prefix) const;

    // Typed reads; a value of another type fails with "AMFVal type error. Wanted ...".
    const AMFObject& getObject() const;
    bool getBool() const;
    double getNumber() const;
    int getInteger() const;
    const uniString::utf8& getString() const;

    AMF0Marker_t amf0Marker() const { return m_amf0Marker; }
    AMF3Marker_t amf3Marker() const { return m_amf3Marker; }

    // The value as indented text (numbers as a default output stream writes them); null,
    // undefined and AMF3 types other than integer and double list as the empty text.
    uniString::utf8 prettyPrint(int encoding, const uniString::utf8& indent) const;

private:
    void decodeAMF3(const unsigned char*& at, int& left, const uniString::utf8& prefix);
    void decodeAMF0(const unsigned char*& at, int& left, const uniString::utf8& prefix, int depth);

    AMF0Marker_t m_amf0Marker;
    AMF3Marker_t m_amf3Marker = AMF3_UNDEFINED;
    int32_t m_integer = 0; // the AMF3 integer; nothing sets it
    double m_number = 0;
    bool m_boolean = false;
    uniString::utf8 m_string; // the bytes as they came, not checked as UTF-8
    AMFObject m_object;
    AMFEMCAArray m_array;
};
