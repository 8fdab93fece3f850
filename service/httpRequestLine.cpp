// Recognising an HTTP request line. Pure; any thread.
#include "service/httpRequestLine.h"

namespace httpRequestLine {

namespace {

// Registered methods are short words; a longer run of capitals is not taken for one (and the
// method is quoted in a log line).
constexpr size_t maxMethodLength = 32;

bool isUpper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// A visible byte other than a blank: what a request target is made of.
bool isTargetByte(unsigned char c) {
    return c > ' ' && c != 0x7F;
}

} // namespace

bool parse(const uniString::utf8& line, uniString::utf8& method) {
    static const uniString::utf8 versionStart("HTTP/");
    const size_t methodEnd = line.find(' ');
    if (methodEnd == 0 || methodEnd == uniString::utf8::npos || methodEnd > maxMethodLength) {
        return false;
    }
    for (size_t i = 0; i < methodEnd; ++i) {
        if (!isUpper(line[i])) {
            return false;
        }
    }
    const size_t targetEnd = line.find(' ', methodEnd + 1);
    if (targetEnd == methodEnd + 1 || targetEnd == uniString::utf8::npos) {
        return false;
    }
    for (size_t i = methodEnd + 1; i < targetEnd; ++i) {
        if (!isTargetByte(line[i])) {
            return false;
        }
    }
    const size_t version = targetEnd + 1;
    if (line.size() != version + versionStart.size() + 3 ||
        line.compare(version, versionStart.size(), versionStart) != 0) {
        return false;
    }
    const size_t digits = version + versionStart.size();
    if (!isDigit(line[digits]) || line[digits + 1] != '.' || !isDigit(line[digits + 2])) {
        return false;
    }
    method = line.substr(0, methodEnd);
    return true;
}

bool isSourceMethod(const uniString::utf8& method) {
    return method == uniString::utf8("SOURCE") || method == uniString::utf8("PUT");
}

} // namespace httpRequestLine
