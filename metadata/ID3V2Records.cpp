// Filling ID3v2 records from decoded strings (ID3V2::fromStringList), with the timestamp and
// TCON genre-list parsers, and each record's principal text (ID3V2::valueText). Pure functions
// of their arguments; any thread.
#include "metadata/ID3V2.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <stdexcept>

namespace ID3V2 {

namespace {

// Assigns fields[i] to each target in turn, as far as the list reaches.
void assignInOrder(textList_t const& fields, std::initializer_list<uniString::utf8*> targets) {
    std::size_t i = 0;
    for (uniString::utf8* target : targets) {
        // The shorter side decides: missing strings leave the remaining targets as they were, and
        // strings beyond the last target are ignored.
        if (i >= fields.size()) {
            return;
        }
        *target = fields[i++];
    }
}

// All or nothing, unlike assignInOrder alone: with fewer than three strings none of the fields
// changes. A template serves both record types, which are distinct but share these member names.
template <typename R> void fillLanguageText(textList_t const& fields, R& record) {
    if (fields.size() < 3) {
        return;
    }
    assignInOrder(fields, {&record.language, &record.id, &record.text});
}

// One part of a timestamp: how many digits it may have, the byte that ends it (0 for the last
// part), and the texts of its failures.
struct timestampPart {
    uniString::utf8 timestamp_t::*field;
    std::size_t maxDigits;
    unsigned char separator;
    char const* tooMany;
    char const* unexpected;
    char const* noDigits; // at the separator; the year demands exactly four instead
};

// The position in this table is the part counter of parseTimestamp, and the lead texts in
// valueText run parallel to it, so the order must stay year to second. The last row, and no other,
// has separator 0, which keeps the counter inside the table.
constexpr timestampPart timestampParts[] = {
    {&timestamp_t::year, 4, '-', "Year has too many digits",
     "Unexpected character while processing year", nullptr},
    {&timestamp_t::month, 2, '-', "Month has too many digits",
     "Unexpected character while processing month", "No digits for month"},
    {&timestamp_t::day, 2, 'T', "Day has too many digits",
     "Unexpected character while processing day", "No digits for day"},
    {&timestamp_t::hour, 2, ':', "Hour has too many digits",
     "Unexpected character while processing hour", "No digits for hour"},
    {&timestamp_t::minute, 2, ':', "Minute has too many digits",
     "Unexpected character while processing minute", "No digits for minute"},
    {&timestamp_t::second, 2, 0, "Second has too many digits",
     "Unexpected character while processing second", nullptr},
};
constexpr std::size_t yearDigits = 4;

// Runs at a separator, before the part is stored. The year needs exactly four digits, so "199-"
// throws, while the other parts need just one: "2004-5-" gives month "5". The null noDigits texts
// are never used, as the year returns early and the second has no separator.
void checkPartAtSeparator(std::size_t part, uniString::utf8 const& digits) {
    if (part == 0) {
        if (digits.size() != yearDigits) {
            throwEx<std::runtime_error>("Year has the wrong digit count");
        }
        return;
    }
    if (digits.empty()) {
        throwEx<std::runtime_error>(timestampParts[part].noDigits);
    }
}

// Parses "YYYY-MM-DDTHH:MM:SS" or any leading part of it; each part is stored as soon as its
// separator is seen, so a later failure leaves the earlier parts set.
void parseTimestamp(uniString::utf8 const& text, timestamp_t& record) {
    // For "2004-05" the '-' stores year "2004" and moves part to 1; the closing "05" has no
    // separator after it and is stored as the month by the last statement.
    std::size_t part = 0;
    uniString::utf8 digits;
    for (unsigned char c : text) {
        timestampPart const& p = timestampParts[part];
        if (uniString::is_a_number(c)) {
            if (digits.size() >= p.maxDigits) {
                throwEx<std::runtime_error>(p.tooMany);
            }
            digits += c;
            continue;
        }
        // The test for 0 keeps a zero byte in the text from matching the last part's separator and
        // pushing part past the table. After the seconds any non-digit, such as a zone letter,
        // throws.
        if (p.separator == 0 || c != p.separator) {
            throwEx<std::runtime_error>(p.unexpected);
        }
        checkPartAtSeparator(part, digits);
        record.*p.field = digits;
        digits.clear();
        ++part;
    }
    // Reached by empty text, which changes nothing, and by text that stops right after a
    // separator, such as "2004-", whose year is stored already.
    if (digits.empty()) {
        return;
    }
    // A year with nothing after it never passes checkPartAtSeparator, so "199" has to be caught
    // here.
    if (part == 0 && digits.size() != yearDigits) {
        throwEx<std::runtime_error>("Wrong digit count for year");
    }
    record.*timestampParts[part].field = digits;
}

// Parses one TCON string such as "(17)Eurodisco(18)" into entries: a parenthesised reference
// to an ID3v1 genre and/or a text; "((" escapes a literal parenthesis.
class genreParser {
public:
    explicit genreParser(genreList_t& out) : out_(out) {}

    // In "(17)Eurodisco(18)" the second '(' leaves the first entry pending, the '1' after it
    // closes {"17", "Eurodisco"}, and the end of the string closes {"18", ""}. State and entry are
    // reset first, so one parser can take several strings and no entry spans two of them.
    void parse(uniString::utf8 const& text) {
        state_ = state::start;
        entry_ = genreEntry();
        for (unsigned char c : text) {
            step(c);
        }
        // Text ending in '(' or inside a reference, as in "(17)Rock(18", throws. Entries closed by
        // then, here {"17", "Rock"}, stay in the list.
        if (state_ == state::open || state_ == state::number) {
            throwEx<std::runtime_error>(uniString::utf8("fromStringList") +
                                        " badly formed TCON data " + text);
        }
        if (state_ == state::text) {
            closeEntry();
        }
    }

private:
    enum class state { start, open, number, text };

    void step(unsigned char c) {
        switch (state_) {
        case state::start:
            if (stringUtil::safe_is_space(c)) {
                return;
            }
            if (c == '(') {
                state_ = state::open;
                return;
            }
            entry_.text += c;
            state_ = state::text;
            return;
        // Only this character tells what the '(' meant. A second '(' adds a literal one to the
        // pending entry, so "a((b)" is the single text "a(b)"; anything else ends that entry, and
        // "()" then starts afresh without a reference.
        case state::open:
            if (c == '(') {
                entry_.text += c;
                state_ = state::text;
                return;
            }
            closeEntry();
            if (c == ')') {
                state_ = state::start;
                return;
            }
            entry_.v1Genre += c;
            state_ = state::number;
            return;
        case state::number:
            if (c == ')') {
                state_ = state::text;
                return;
            }
            entry_.v1Genre += c;
            return;
        case state::text:
            // The entry is not closed yet, since this may be the first half of an escape.
            if (c == '(') {
                state_ = state::open;
                return;
            }
            entry_.text += c;
            return;
        }
    }

    // Entries with neither part are skipped, so a reference at the start of a string adds no empty
    // record before it.
    void closeEntry() {
        if (!entry_.v1Genre.empty() || !entry_.text.empty()) {
            out_.push_back(entry_);
        }
        entry_ = genreEntry();
    }

    genreList_t& out_;
    genreEntry entry_;
    state state_ = state::start;
};

} // namespace

void fromStringList(textList_t const& fields, uniString::utf8& record) {
    assignInOrder(fields, {&record});
}

// Replaces the whole list, so an empty input empties the record, where the forms built on
// assignInOrder would keep it.
void fromStringList(textList_t const& fields, textList_t& record) {
    record = fields;
}

// "3/12" in the first string gives number "3" and total "12". With a single piece total keeps its
// earlier value, and further strings are not looked at.
void fromStringList(textList_t const& fields, numberWithTotal_t& record) {
    if (fields.empty()) {
        return;
    }
    std::vector<uniString::utf8> const pieces = stringUtil::tokenizer(fields[0], '/');
    assignInOrder(pieces, {&record.number, &record.total});
}

void fromStringList(textList_t const& fields, userText_t& record) {
    assignInOrder(fields, {&record.description, &record.value});
}

void fromStringList(textList_t const& fields, userURL_t& record) {
    assignInOrder(fields, {&record.id, &record.text});
}

void fromStringList(textList_t const& fields, uniqueFileId_t& record) {
    assignInOrder(fields, {&record.id, &record.text});
}

void fromStringList(textList_t const& fields, privateData_t& record) {
    assignInOrder(fields, {&record.id, &record.text});
}

void fromStringList(textList_t const& fields, languageText_t& record) {
    fillLanguageText(fields, record);
}

void fromStringList(textList_t const& fields, lyricsText_t& record) {
    fillLanguageText(fields, record);
}

void fromStringList(textList_t const& fields, popularimeter_t& record) {
    assignInOrder(fields, {&record.email, &record.rating, &record.counter});
}

void fromStringList(textList_t const& fields, picture_t& record) {
    assignInOrder(fields, {&record.mime, &record.type, &record.id, &record.data});
}

void fromStringList(textList_t const& fields, encapsulatedObject_t& record) {
    assignInOrder(fields, {&record.mime, &record.filename, &record.id, &record.data});
}

void fromStringList(textList_t const& fields, timestamp_t& record) {
    if (fields.empty()) {
        return;
    }
    parseTimestamp(fields[0], record);
}

void fromStringList(textList_t const& fields, genreList_t& record) {
    record.clear();
    genreParser parser(record);
    for (uniString::utf8 const& text : fields) {
        parser.parse(text);
    }
}

uniString::utf8 valueText(uniString::utf8 const& record) {
    return record;
}

uniString::utf8 valueText(textList_t const& record) {
    return record.empty() ? uniString::utf8() : record.front();
}

uniString::utf8 valueText(numberWithTotal_t const& record) {
    return record.number;
}
uniString::utf8 valueText(userText_t const& record) {
    return record.value;
}
uniString::utf8 valueText(userURL_t const& record) {
    return record.text;
}
uniString::utf8 valueText(uniqueFileId_t const& record) {
    return record.text;
}
uniString::utf8 valueText(privateData_t const& record) {
    return record.text;
}
uniString::utf8 valueText(languageText_t const& record) {
    return record.text;
}
uniString::utf8 valueText(lyricsText_t const& record) {
    return record.text;
}
uniString::utf8 valueText(popularimeter_t const& record) {
    return record.rating;
}
uniString::utf8 valueText(picture_t const& record) {
    return record.data;
}
uniString::utf8 valueText(encapsulatedObject_t const& record) {
    return record.data;
}

// The set parts in order, stopping before the first empty one.
uniString::utf8 valueText(timestamp_t const& record) {
    // Indexed in step with timestampParts. Year, month and day give "2004-05-17"; a missing month
    // cuts the result to "2004" even when a day is set.
    static constexpr char const* lead[] = {"", "-", "-", "T", ":", ":"};
    uniString::utf8 result;
    std::size_t i = 0;
    for (timestampPart const& part : timestampParts) {
        uniString::utf8 const& value = record.*part.field;
        if (value.empty()) {
            break;
        }
        result += lead[i++];
        result += value;
    }
    return result;
}

// Entries with only a text are passed over: for "Rock" followed by "(17)" the result is "17", and
// without any reference it is empty.
uniString::utf8 valueText(genreList_t const& record) {
    for (genreEntry const& entry : record) {
        if (!entry.v1Genre.empty()) {
            return entry.v1Genre;
        }
    }
    return uniString::utf8();
}

} // namespace ID3V2
