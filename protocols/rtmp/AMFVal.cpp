// One AMF value: its constructors, decoding, serialisation, typed reads and listing. No socket,
// clock or lock; decoding reads the rtmpclientdebug setting and, with it on, logs an undefined
// AMF0 marker at debug level. A value belongs to one connection's network thread.
#include "protocols/rtmp/AMFVal.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "protocols/rtmp/AMFWire.h"

#include <cstring>
#include <stdexcept>

namespace {

// Reads, writes and lists a single AMF value, choosing the AMF0 or AMF3 path by the encoding
// passed in. Decoding stores the marker byte first, then fills the slot that belongs to it;
// serialising and the typed reads later pick the slot by that marker. Objects and ECMA arrays hand
// over to their own classes, whose properties are again values, so decoding, writing and listing
// recurse through this code. Only decoding carries a depth to bound that recursion.
constexpr int doubleSize = 8;

// Shifting the bytes in makes the result independent of the host's byte order, and memcpy carries
// the bit pattern over unchanged. The bytes 3F F0 followed by six zeros give 0x3FF0000000000000,
// which is 1.0.
double readBEDouble(const unsigned char* at) {
    uint64_t bits = 0;
    for (int i = 0; i < doubleSize; ++i) {
        bits = (bits << 8) | at[i];
    }
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

void appendBEDouble(std::vector<unsigned char>& out, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    // Starting at 56 sends the highest byte first, the mirror of readBEDouble; the cast keeps only
    // the low 8 bits of each shifted value.
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(bits >> shift));
    }
}

[[noreturn]] void fail(const uniString::utf8& prefix, const char* text) {
    throwEx<std::runtime_error>(prefix + text);
}

// Being noreturn lets the typed reads end with this call without returning a value.
[[noreturn]] void failWithMarker(const uniString::utf8& prefix, const char* text, int marker) {
    throwEx<std::runtime_error>(prefix + text + stringUtil::tos(marker));
}

} // namespace

// The constructors set only the AMF0 marker. The AMF3 marker stays AMF3_UNDEFINED, so a
// constructed value, even a number, throws when serialised with encoding 3.
AMFVal::AMFVal() : m_amf0Marker(AMF0_NULL) {}

AMFVal::AMFVal(const uniString::utf8& text) : m_amf0Marker(AMF0_STRING), m_string(text) {}

AMFVal::AMFVal(double number) : m_amf0Marker(AMF0_NUMBER), m_number(number) {}

AMFVal::AMFVal(const AMFObject& object) : m_amf0Marker(AMF0_OBJECT), m_object(object) {}

AMFVal::AMFVal(const AMFEMCAArray& array) : m_amf0Marker(AMF0_ECMA_ARRAY), m_array(array) {}

void AMFVal::decode(const unsigned char*& cursor, int& remaining, int encoding,
                    const uniString::utf8& prefix, int depth) {
    if (remaining < 1) {
        fail(prefix, " AMF bitstream is empty");
    }
    // Working copies: the caller's cursor and count change only after success. The value itself
    // may already hold the new marker when a throw comes.
    const unsigned char* at = cursor;
    int left = remaining;
    if (encoding == AMF3_ENCODING) {
        decodeAMF3(at, left, prefix);
    } else {
        decodeAMF0(at, left, prefix, depth);
    }
    cursor = at;
    remaining = left;
}

void AMFVal::decodeAMF3(const unsigned char*& at, int& left, const uniString::utf8& prefix) {
    // The signed conversion makes the byte 0xFF appear as -1 in the error text.
    const int marker = static_cast<int8_t>(*at);
    ++at;
    --left;
    m_amf3Marker = static_cast<AMF3Marker_t>(marker);
    if (marker == AMF3_DOUBLE) {
        if (left < doubleSize) {
            fail(prefix, " Insufficient data for AMF3 double marker.");
        }
        m_number = readBEDouble(at);
        at += doubleSize;
        left -= doubleSize;
        return;
    }
    // The double has returned above, so 4 is reported as unsupported, while 13 or a negative
    // marker is reported as unknown.
    if (marker >= AMF3_UNDEFINED && marker <= AMF3_BYTE_ARRAY) {
        failWithMarker(prefix, " Unsupported AMF3 marker ", marker);
    }
    failWithMarker(prefix, " Unknown AMF3 marker ", marker);
}

void AMFVal::decodeAMF0(const unsigned char*& at, int& left, const uniString::utf8& prefix,
                        int depth) {
    const int marker = static_cast<int8_t>(*at);
    ++at;
    --left;
    m_amf0Marker = static_cast<AMF0Marker_t>(marker);
    switch (marker) {
    case AMF0_NUMBER:
        if (left < doubleSize) {
            fail(prefix, " Insufficient data for AMF0 number marker.");
        }
        m_number = readBEDouble(at);
        at += doubleSize;
        left -= doubleSize;
        return;
    case AMF0_BOOLEAN:
        if (left < 1) {
            fail(prefix, " Insufficient data for AMF0 boolean marker.");
        }
        // Any nonzero byte reads as true, but serialising writes 1.
        m_boolean = *at != 0;
        ++at;
        --left;
        return;
    case AMF0_STRING: {
        // The test for 2 bytes must come first, because readBE16 reads both. With a length of 3, 5
        // bytes left are enough and 4 are not.
        if (left < 2 || left - 2 < AMFWire::readBE16(at)) {
            fail(prefix, " Insufficient data for AMF0 string marker.");
        }
        const int length = AMFWire::readBE16(at);
        m_string = uniString::utf8(at + 2, static_cast<unsigned long>(length));
        at += 2 + length;
        left -= 2 + length;
        return;
    }
    case AMF0_OBJECT:
    case AMF0_ECMA_ARRAY:
        // The outermost container has depth 0 and each one inside adds 1, so 64 may nest (depths 0
        // to 63) and the 65th throws. A scalar at depth 64 still decodes, since only containers
        // recurse.
        if (depth >= maxNestingDepth) {
            fail(prefix, " Could not decode AMF value nested deeper than 64 levels");
        }
        if (marker == AMF0_OBJECT) {
            m_object.decode(at, left, AMF0_ENCODING, prefix, depth + 1);
        } else {
            m_array.decode(at, left, AMF0_ENCODING, prefix, depth + 1);
        }
        return;
    case AMF0_NULL:
        return;
    case AMF0_UNDEFINED:
        if (globalConfig.RTMPClientDebug()) {
            logDebug(prefix + "Warning -  Undefined AMF0 marker " + stringUtil::tos(marker));
        }
        return;
    default:
        break;
    }
    // The supported markers have returned by now; what is left of 4 to 17, such as 7, is a known
    // type, while 18 or -1 is not.
    if (marker >= AMF0_MOVIECLIP && marker <= AMF0_AVMPLUS_OBJECT) {
        failWithMarker(prefix, " Unsupported AMF0 marker ", marker);
    }
    failWithMarker(prefix, " Unknown AMF0 marker ", marker);
}

void AMFVal::serialize(std::vector<unsigned char>& out, int encoding,
                       const uniString::utf8& prefix) const {
    if (encoding == AMF3_ENCODING) {
        out.push_back(static_cast<unsigned char>(m_amf3Marker));
        if (m_amf3Marker != AMF3_DOUBLE) {
            failWithMarker(prefix, "serialize unsupported type ", m_amf3Marker);
        }
        appendBEDouble(out, m_number);
        return;
    }
    out.push_back(static_cast<unsigned char>(m_amf0Marker));
    switch (m_amf0Marker) {
    case AMF0_NUMBER:
        appendBEDouble(out, m_number);
        return;
    case AMF0_BOOLEAN:
        out.push_back(m_boolean ? 1 : 0);
        return;
    case AMF0_STRING:
        AMFWire::appendShortString(out, m_string, prefix, "string");
        return;
    case AMF0_OBJECT:
        // The encoding is not 3 here, so the properties' values are written as AMF0 too.
        m_object.serialize(out, encoding, prefix);
        return;
    case AMF0_NULL:
        return;
    case AMF0_ECMA_ARRAY:
        m_array.serialize(out, encoding, prefix);
        return;
    default:
        // Undefined also arrives here: it can be decoded but not written.
        failWithMarker(prefix, "serialize unsupported type ", m_amf0Marker);
    }
}

const AMFObject& AMFVal::getObject() const {
    // No encoding is passed in, so either marker may match. A value decoded as AMF3 keeps the AMF0
    // marker null from its constructor, which matches no typed read.
    if (m_amf3Marker == AMF3_OBJECT || m_amf0Marker == AMF0_OBJECT) {
        return m_object;
    }
    failWithMarker("", "AMFVal type error. Wanted object but type is ", m_amf0Marker);
}

bool AMFVal::getBool() const {
    // AMF3 has a marker for each truth value, so the answer comes from the marker alone; AMF0 has
    // one marker and keeps the answer in m_boolean.
    if (m_amf3Marker == AMF3_TRUE) {
        return true;
    }
    if (m_amf3Marker == AMF3_FALSE) {
        return false;
    }
    if (m_amf0Marker == AMF0_BOOLEAN) {
        return m_boolean;
    }
    failWithMarker("", "AMFVal type error. Wanted boolean but type is ", m_amf0Marker);
}

double AMFVal::getNumber() const {
    if (m_amf3Marker == AMF3_DOUBLE || m_amf0Marker == AMF0_NUMBER) {
        return m_number;
    }
    failWithMarker("", "AMFVal type error. Wanted number but type is ", m_amf0Marker);
}

int AMFVal::getInteger() const {
    // AMF0 has no integer type: a value built from the number 5 throws here and must be read with
    // getNumber.
    if (m_amf3Marker == AMF3_INTEGER) {
        return m_integer;
    }
    failWithMarker("", "AMFVal type error. Wanted integer but type is ", m_amf3Marker);
}

// Returns a reference to the slot, so the text is valid only while this value lives and is not
// changed.
const uniString::utf8& AMFVal::getString() const {
    if (m_amf3Marker == AMF3_STRING || m_amf0Marker == AMF0_STRING) {
        return m_string;
    }
    failWithMarker("", "AMFVal type error. Wanted string but type is ", m_amf0Marker);
}

uniString::utf8 AMFVal::prettyPrint(int encoding, const uniString::utf8& indent) const {
    if (encoding == AMF3_ENCODING) {
        if (m_amf3Marker == AMF3_INTEGER) {
            return indent + stringUtil::tos(m_integer);
        }
        if (m_amf3Marker == AMF3_DOUBLE) {
            return indent + stringUtil::tos(m_number);
        }
        return uniString::utf8();
    }
    switch (m_amf0Marker) {
    case AMF0_NUMBER:
        return indent + stringUtil::tos(m_number);
    case AMF0_BOOLEAN:
        return indent + (m_boolean ? "true" : "false");
    case AMF0_STRING:
        return indent + m_string;
    case AMF0_OBJECT:
        // The indent is passed on, not prepended, because the map's listing puts it before its own
        // braces.
        return m_object.prettyPrint(encoding, indent);
    case AMF0_ECMA_ARRAY:
        return m_array.prettyPrint(encoding, indent);
    default:
        return uniString::utf8();
    }
}
