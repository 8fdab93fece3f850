// ZELT_logger::message, one log record (type, local time stamp of its making, fields), and the
// log line that every log element writes for it. Records are values: any thread makes them and
// posts copies to the log writer's queue.
#pragma once

#include <map>

#include "foundation/uniString.h"

namespace ZELT_logger {

class message {
public:
    // A printable type is its own letter.
    enum message_t {
        typeDone = 0,   // ends the log writer; never written
        typeRotate = 1, // every element rotates its output; never written
        typeDebug = 'D',
        typeInfo = 'I',
        typeWarning = 'W',
        typeError = 'E'
    };
    typedef std::map<uniString::utf8, uniString::utf8> fields_t;

    // Copies the fields and takes the time stamp now.
    message(message_t type, const fields_t& fields);

    static message makeDebug(const uniString::utf8& text);
    static message makeInfo(const uniString::utf8& text);
    static message makeWarning(const uniString::utf8& text);
    static message makeError(const uniString::utf8& text);
    static message makeDone();

    message_t getType() const { return m_type; }
    const uniString::utf8& getTimestamp() const { return m_timestamp; }
    const fields_t& getFields() const { return m_fields; }
    bool done() const { return m_type == typeDone; }
    bool rotate() const { return m_type == typeRotate; }
    char typeAsChar() const { return static_cast<char>(m_type); }

    // The present local time as "%Y-%m-%d %H:%M:%S".
    uniString::utf8 timeStamp() const;

private:
    message_t m_type;
    uniString::utf8 m_timestamp;
    fields_t m_fields;
};

// The record's line: time stamp, tab, type letter, then for each field with a non-empty key in
// key order a tab, the key, ":" and the value, then the line end. Nothing is escaped.
uniString::utf8 logLine(const message& record);

} // namespace ZELT_logger
