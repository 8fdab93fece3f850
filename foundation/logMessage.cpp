// Log records: the make functions, the time stamp and the log line. Any thread; no shared state.
#include "foundation/logMessage.h"

#include <time.h>

#include "foundation/stringUtil.h"

namespace ZELT_logger {

namespace {

constexpr size_t stampBufferSize = 256;

// The text becomes the single field "msg", which logLine writes as "msg:" and the text.
message withText(message::message_t type, const uniString::utf8& text) {
    message::fields_t fields;
    fields[uniString::utf8("msg")] = text;
    return message(type, fields);
}

} // namespace

// timeStamp() runs while the object is still being built, so it must not read any member.
message::message(message_t type, const fields_t& fields)
    : m_type(type), m_timestamp(timeStamp()), m_fields(fields) {}

message message::makeDebug(const uniString::utf8& text) {
    return withText(typeDebug, text);
}
message message::makeInfo(const uniString::utf8& text) {
    return withText(typeInfo, text);
}
message message::makeWarning(const uniString::utf8& text) {
    return withText(typeWarning, text);
}
message message::makeError(const uniString::utf8& text) {
    return withText(typeError, text);
}
message message::makeDone() {
    return message(typeDone, fields_t());
}

uniString::utf8 message::timeStamp() const {
    const time_t now = time(nullptr);
    struct tm local {};
    // localtime_r fills the caller's own struct, which keeps concurrent threads apart. If it fails
    // the stamp is empty and the line starts with its tab.
    if (localtime_r(&now, &local) == nullptr)
        return uniString::utf8();
    char buffer[stampBufferSize];
    const size_t length = strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return uniString::utf8(reinterpret_cast<const unsigned char*>(buffer), length);
}

// An info record with the text "started" gives the stamp, a tab, "I", a tab and "msg:started". A
// tab or line feed inside a value goes out as it is, so callers must clean peer text beforehand.
uniString::utf8 logLine(const message& record) {
    uniString::utf8 line(record.getTimestamp());
    line += '\t';
    line += record.typeAsChar();
    for (const auto& field : record.getFields()) {
        if (field.first.empty())
            continue;
        line += '\t';
        line += field.first;
        line += ':';
        line += field.second;
    }
    line += stringUtil::eol();
    return line;
}

} // namespace ZELT_logger
