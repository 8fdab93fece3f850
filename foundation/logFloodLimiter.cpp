// The log flood limiter and its entry points. Any thread, under the limiter's own lock.
#include "foundation/logFloodLimiter.h"

#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"

#include <limits>

namespace {

using ZELT_logger::message;

// A kind quiet for this long gives its entry up.
constexpr time_t quietSeconds = 60;

// Any type other than error, warning or debug falls to info, so even typeDone or typeRotate would
// come out as a plain line and could not steer the log writer from here.
message recordOf(message::message_t type, const uniString::utf8& text) {
    switch (type) {
    case message::typeError:
        return message::makeError(text);
    case message::typeWarning:
        return message::makeWarning(text);
    case message::typeDebug:
        return message::makeDebug(text);
    default:
        return message::makeInfo(text);
    }
}

// The length of a leading "[...]", 0 without one.
size_t leadingTagLength(const uniString::utf8& text) {
    if (text.empty() || text[0] != '[') {
        return 0;
    }
    const size_t close = text.find(']');
    // An opening bracket that is never closed counts as no tag, so kindOf then stops at that
    // bracket with an empty kind.
    return close == uniString::utf8::npos ? 0 : close + 1;
}

// A leading tag names a peer when it holds an address (a ":" or a "."), as the connection
// prefixes do; component tags such as "[MAIN]" stay part of the kind.
bool namesPeer(const uniString::utf8& tag) {
    return tag.find(':') != uniString::utf8::npos || tag.find('.') != uniString::utf8::npos;
}

} // namespace

uniString::utf8 logFloodLimiter::kindOf(const uniString::utf8& text) {
    const size_t tag = leadingTagLength(text);
    uniString::utf8 kind;
    size_t at = 0;
    // Without a tag the substring is empty and names no peer, so the else branch copies nothing
    // and scanning starts at 0.
    if (namesPeer(uniString::utf8(text.substr(0, tag)))) {
        at = tag;
        while (at < text.size() && text[at] == ' ') {
            ++at;
        }
    } else {
        // The component tag is copied here because the loop below would stop at its opening
        // bracket.
        kind.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(tag));
        at = tag;
    }
    for (; at < text.size() && kind.size() < maxKindBytes; ++at) {
        const unsigned char c = text[at];
        if (c == '[' || c == '(') {
            break;
        }
        kind.push_back(c < 0x20 || c == 0x7F ? '?' : c);
    }
    while (!kind.empty() && kind.back() == ' ') {
        kind.pop_back();
    }
    return kind;
}

// The caller must hold m_lock for as long as it uses the returned reference, which points into the
// shared table or at m_overflow.
logFloodLimiter::kind_t& logFloodLimiter::entryFor(const uniString::utf8& kind, time_t now) {
    kind_t* freeEntry = nullptr;
    for (kind_t& entry : m_kinds) {
        if (entry.text == kind && !entry.text.empty()) {
            return entry;
        }
        // An entry with an unwritten count is kept however old it is, or that count would be lost.
        // A kind last seen in second 100 can be replaced from 161 on.
        const bool reusable =
            entry.text.empty() || (entry.leftOut == 0 && now - entry.second > quietSeconds);
        // The first reusable entry is only remembered; the scan goes on because the kind itself
        // may sit further back.
        if (!freeEntry && reusable) {
            freeEntry = &entry;
        }
    }
    // An empty kind cannot have an entry of its own, since empty text marks a free one, so it
    // shares m_overflow with the kinds that find no room.
    if (!freeEntry || kind.empty()) {
        return m_overflow;
    }
    *freeEntry = kind_t();
    freeEntry->text = kind;
    return *freeEntry;
}

void logFloodLimiter::writeLeftOut(kind_t& entry, time_t now) {
    const uniString::utf8 what = &entry == &m_overflow
                                     ? uniString::utf8("lines of further kinds")
                                     : uniString::utf8("more lines like `") + entry.text + "'";
    // Here now is the end of the counted span, not the present time: for lines left out in second
    // 100 the callers pass 101, which gives 1. The floor of 1 rules out zero or negative spans.
    const time_t seconds = now > entry.leftOutSince ? now - entry.leftOutSince : 1;
    // This goes straight to the sink, so the summary uses up none of the kind's five lines.
    postLogMessage(recordOf(entry.type, "[LOG] Left out " + stringUtil::tos(entry.leftOut) + " " +
                                            what + " in " + stringUtil::tos(seconds) + " second" +
                                            (seconds == 1 ? "" : "s")));
    // Zero makes the entry replaceable again and lets the next line left out set a new start and
    // type.
    entry.leftOut = 0;
}

void logFloodLimiter::post(ZELT_logger::message::message_t type, const uniString::utf8& text,
                           time_t now) {
    post(type, kindOf(text), text, now);
}

void logFloodLimiter::post(ZELT_logger::message::message_t type, const uniString::utf8& kind,
                           const uniString::utf8& text, time_t now) {
    // The lock stays held while the sink runs, so a sink must not log through this limiter: the
    // mutex is not recursive.
    stackLock guard(m_lock);
    // Cutting before the lookup keeps stored and searched texts comparable; caller-named kinds
    // that share their first 80 bytes count as one.
    kind_t& entry = entryFor(uniString::utf8(kind.substr(0, maxKindBytes)), now);
    // Testing for inequality also opens a new second when the clock is set back. The old count
    // must be written before entry.second is overwritten, as its span is derived from it.
    if (entry.second != now) {
        if (entry.leftOut != 0) {
            writeLeftOut(entry, entry.second + 1);
        }
        entry.second = now;
        entry.passed = 0;
    }
    if (m_longSecond != now) {
        m_longSecond = now;
        m_longBytes = 0;
    }
    const bool isLong = text.size() > longLineBytes;
    // After 5000 long bytes in a second, a line of 3192 still fits (8192) but one of 3193 does
    // not. The first long line passes at any size.
    const bool longFits =
        !isLong || m_longBytes == 0 || m_longBytes + text.size() <= longBytesPerSecond;
    if (entry.passed < linesPerSecond && longFits) {
        ++entry.passed;
        if (isLong) {
            m_longBytes += text.size();
        }
        postLogMessage(recordOf(type, text));
        return;
    }
    // Start and type come from the first line left out; later ones, perhaps of other types in
    // m_overflow, only raise the count.
    if (entry.leftOut == 0) {
        entry.leftOutSince = now;
        entry.type = type;
    }
    ++entry.leftOut;
}

void logFloodLimiter::flush(time_t now) {
    stackLock guard(m_lock);
    auto flushOne = [&](kind_t& entry) {
        // The running second is skipped because its count may still grow.
        if (entry.leftOut != 0 && entry.second < now) {
            writeLeftOut(entry, std::min(now, entry.second + 1));
        }
    };
    for (kind_t& entry : m_kinds) {
        flushOne(entry);
        if (!entry.text.empty() && entry.leftOut == 0 && now - entry.second > quietSeconds) {
            entry = kind_t();
        }
    }
    // The overflow entry is only written out, never released, as it is not part of the table.
    flushOne(m_overflow);
}

void logFloodLimiter::clearForTesting() {
    stackLock guard(m_lock);
    m_kinds.fill(kind_t());
    m_overflow = kind_t();
    m_longSecond = 0;
    m_longBytes = 0;
}

logFloodLimiter& processLogFloodLimiter() {
    static logFloodLimiter limiter;
    return limiter;
}

void logInfoLimited(const uniString::utf8& text) {
    processLogFloodLimiter().post(message::typeInfo, text, time(nullptr));
}

void logWarningLimited(const uniString::utf8& text) {
    processLogFloodLimiter().post(message::typeWarning, text, time(nullptr));
}

void logErrorLimited(const uniString::utf8& text) {
    processLogFloodLimiter().post(message::typeError, text, time(nullptr));
}

void logInfoLimited(const char* kind, const uniString::utf8& text) {
    processLogFloodLimiter().post(message::typeInfo, kind, text, time(nullptr));
}

void logWarningLimited(const char* kind, const uniString::utf8& text) {
    processLogFloodLimiter().post(message::typeWarning, kind, text, time(nullptr));
}

void logErrorLimited(const char* kind, const uniString::utf8& text) {
    processLogFloodLimiter().post(message::typeError, kind, text, time(nullptr));
}

void flushLimitedLogLines(bool final) {
    // The largest time is later than any recorded second, so the final call also writes counts of
    // the second still running.
    processLogFloodLimiter().flush(final ? std::numeric_limits<time_t>::max() : time(nullptr));
}
