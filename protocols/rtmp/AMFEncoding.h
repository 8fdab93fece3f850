// AMFEncoding: the values of one AMF message body, in order, and the body's object encoding
// (0 for AMF0, 3 for AMF3, fixed at construction; any number but 3 counts as AMF0). Pure; one
// connection's network thread.
#pragma once

#include "protocols/rtmp/AMFVal.h"

#include <vector>

class AMFEncoding {
public:
    explicit AMFEncoding(int encoding);

    // Replaces the values with those decoded from the bytes; on a failure the exception passes
    // and the former values stay. Zero bytes give an empty list.
    void loadFromBitstream(const unsigned char* data, int length, const uniString::utf8& prefix);
    // Appends every value, in order, with the list's encoding.
    void serialize(std::vector<unsigned char>& out, const uniString::utf8& prefix) const;

    // Fails with "AMFEncoding::getValue(<index>) out of range" past the last value.
    const AMFVal& getValue(unsigned index) const;
    void appendValue(const AMFVal& value);
    void clear();
    size_t size() const { return m_values.size(); }
    int encoding() const { return m_encoding; }

    // "INVOKE(", then each value listed with an indent of one tab on its own line, then ")".
    uniString::utf8 prettyPrint() const;

private:
    std::vector<AMFVal> m_values;
    int m_encoding;
};
