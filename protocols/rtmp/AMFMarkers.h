// The one-byte type markers of AMF0 and AMF3, with the format's numbers. In memory they are
// 32-bit enumerations; on the wire one byte. A marker read from the wire keeps the byte's value as
// a signed 8-bit number, so the enumerations also hold values that name no type. Pure data.
#pragma once

#include <cstdint>

enum AMF0Marker_t : int32_t {
    AMF0_NUMBER = 0,
    AMF0_BOOLEAN = 1,
    AMF0_STRING = 2,
    AMF0_OBJECT = 3,
    AMF0_MOVIECLIP = 4,
    AMF0_NULL = 5,
    AMF0_UNDEFINED = 6,
    AMF0_REFERENCE = 7,
    AMF0_ECMA_ARRAY = 8,
    AMF0_OBJECT_END = 9,
    AMF0_STRICT_ARRAY = 10,
    AMF0_DATE = 11,
    AMF0_LONG_STRING = 12,
    AMF0_UNSUPPORTED = 13,
    AMF0_RECORDSET = 14,
    AMF0_XML_DOCUMENT = 15,
    AMF0_TYPED_OBJECT = 16,
    AMF0_AVMPLUS_OBJECT = 17, // switch to AMF3
};

enum AMF3Marker_t : int32_t {
    AMF3_UNDEFINED = 0,
    AMF3_NULL = 1,
    AMF3_FALSE = 2,
    AMF3_TRUE = 3,
    AMF3_INTEGER = 4,
    AMF3_DOUBLE = 5,
    AMF3_STRING = 6,
    AMF3_XML_DOCUMENT = 7,
    AMF3_DATE = 8,
    AMF3_ARRAY = 9,
    AMF3_OBJECT = 10,
    AMF3_XML = 11,
    AMF3_BYTE_ARRAY = 12,
};

// The object encodings of an AMF message body: any number but 3 is read and written as AMF0.
constexpr int AMF0_ENCODING = 0;
constexpr int AMF3_ENCODING = 3;
