// The value list of an AMF message body: loading, serialisation, access and listing. Pure; one
// connection's network thread.
#include "protocols/rtmp/AMFEncoding.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <stdexcept>

// Keeps the values of one message body and passes the same stored encoding to each value's
// decoding, writing and listing. Loading calls AMFVal::decode repeatedly on one cursor and one
// remaining count, which each call moves past the value it read, so the values need no separators
// or count.
AMFEncoding::AMFEncoding(int encoding) : m_encoding(encoding) {}

void AMFEncoding::loadFromBitstream(const unsigned char* data, int length,
                                    const uniString::utf8& prefix) {
    std::vector<AMFVal> values;
    const unsigned char* cursor = data;
    int remaining = length;
    // A successful decode uses up at least the marker byte, so the loop ends: the AMF0 bytes 05 05
    // give two nulls in two turns.
    while (remaining > 0) {
        AMFVal value;
        value.decode(cursor, remaining, m_encoding, prefix);
        values.push_back(std::move(value));
    }
    m_values.swap(values);
}

void AMFEncoding::serialize(std::vector<unsigned char>& out, const uniString::utf8& prefix) const {
    for (const AMFVal& value : m_values) {
        value.serialize(out, m_encoding, prefix);
    }
}

const AMFVal& AMFEncoding::getValue(unsigned index) const {
    // The size itself is already out of range: with two values, 0 and 1 pass and 2 throws.
    if (index >= m_values.size()) {
        throwEx<std::runtime_error>("AMFEncoding::getValue(" + stringUtil::tos(index) +
                                    ") out of range");
    }
    return m_values[index];
}

void AMFEncoding::appendValue(const AMFVal& value) {
    m_values.push_back(value);
}

void AMFEncoding::clear() {
    m_values.clear();
}

uniString::utf8 AMFEncoding::prettyPrint() const {
    uniString::utf8 text = uniString::utf8("INVOKE(") + stringUtil::eol();
    for (const AMFVal& value : m_values) {
        text += value.prettyPrint(m_encoding, "\t") + stringUtil::eol();
    }
    return text + ")";
}
