// filenameMetadata: the front that forwards to its impl, the pattern compiler and the
// right-to-left matcher. Used by one thread at a time; no locks, no state beyond the object.
#include "metadata/filenameMetadata.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "metadata/filenameMetadataImpl.h"
#include "metadata/metadata.h"

#include <iterator>
#include <memory>
#include <stdexcept>

namespace {

constexpr unsigned int printableFirst = '0';
constexpr unsigned int printableLast = 'z';

// The unique_ptr holds the element while push_back allocates its list node, so a throw there frees
// the element. release comes last, once the list has the pointer.
template <typename T> void appendOwned(filenameMetadata::impl::parseStack_t& stack, T* element) {
    std::unique_ptr<T> owned(element);
    stack.push_back(owned.get());
    owned.release();
}

} // namespace

// ---- front ----

filenameMetadata::filenameMetadata() : impl_(new impl) {}

filenameMetadata::~filenameMetadata() {
    // impl is only declared in the public header, so it has to be deleted here, where its
    // definition is included and ~impl can run.
    delete impl_;
}

void filenameMetadata::setPattern(uniString::utf8 const& pattern) {
    if (!impl_) {
        // logic_error marks a front object without its impl, apart from the runtime_error that a
        // bad pattern or text raises.
        throwEx<std::logic_error>("setPattern internal impl object is null");
    }
    impl_->setPattern(pattern);
}

void filenameMetadata::parse(uniString::utf8 const& data) {
    if (!impl_) {
        throwEx<std::logic_error>("parse internal impl object is null");
    }
    impl_->parse(data);
}

filenameMetadata::tokenMap_t const& filenameMetadata::getTokens() const {
    if (!impl_) {
        throwEx<std::logic_error>("getTokens internal impl object is null");
    }
    return impl_->getTokens();
}

std::size_t filenameMetadata::countTokens() const {
    if (!impl_) {
        throwEx<std::logic_error>("countTokens internal impl object is null");
    }
    return impl_->countTokens();
}

// The reference lives only as long as its map entry: a successful parse swaps the whole map out,
// and deleteToken erases the entry.
uniString::utf8& filenameMetadata::operator[](uniString::utf8 const& key) {
    if (!impl_) {
        throwEx<std::logic_error>("operator[] internal impl object is null");
    }
    return (*impl_)[key];
}

void filenameMetadata::deleteToken(uniString::utf8 const& key) {
    if (!impl_) {
        throwEx<std::logic_error>("deleteToken internal impl object is null");
    }
    impl_->deleteToken(key);
}

// ---- impl ----

filenameMetadata::impl::~impl() {
    clearparseStack();
}

// The list holds raw pointers, so each element is deleted before its node goes. The destructor of
// an optional element calls this for its own inner list.
void filenameMetadata::impl::clearparseStack(parseStack_t& stack) {
    while (!stack.empty()) {
        delete stack.back();
        stack.pop_back();
    }
}

std::string filenameMetadata::impl::stringify(unsigned int c) {
    if (c >= printableFirst && c <= printableLast) {
        return std::string(1, static_cast<char>(c));
    }
    return stringUtil::tos(c);
}

// Compiles left to right. Literal text gathers until the next symbol; an open optional
// sequence collects its own elements and joins the stack at its "]". Elements appended before
// an error stay; a sequence still open is destroyed.
void filenameMetadata::impl::setPattern(uniString::utf8 const& pattern) {
    // The old elements go before the new pattern is decoded, so a pattern that fails does not
    // bring them back; tokens_ is left alone. With no elements, parse accepts only empty text.
    clearparseStack();
    pattern_.fromUtf8(pattern, false);

    uniString::utf32 literal;
    std::unique_ptr<parseState_optional> open;
    parseStack_t* target = &parseStack_;
    // Turns the gathered text into one fixed element of the current target. It has to run before
    // target changes or another element is appended, or the text would land in the wrong list or
    // order.
    auto flush = [&]() {
        if (!literal.empty()) {
            appendOwned(*target, new parseState_fixed(literal));
            literal.clear();
        }
    };

    // "%R - %N (%Y)" becomes six elements: artist, " - ", title, " (", year and ")".
    for (std::size_t i = 0; i < pattern_.size(); ++i) {
        unsigned int const c = pattern_[i];
        if (c == ']') {
            flush();
            if (!open) {
                throwEx<std::runtime_error>("Unmatched ']' in pattern");
            }
            // release leaves open null, which is how a later "[" or "]" sees that no sequence is
            // open.
            appendOwned(parseStack_, open.release());
            target = &parseStack_;
        } else if (c == '[') {
            flush();
            if (open) {
                throwEx<std::runtime_error>("Optional sequences cannot be nested in pattern");
            }
            open.reset(new parseState_optional);
            target = &open->stack();
        } else if (c == '%') {
            if (i + 1 == pattern_.size()) {
                throwEx<std::runtime_error>("Bad pattern. Trailing %");
            }
            // Stepping i here uses up the symbol, so "%]" or "%*" reaches the default case and
            // does not act as "]" or "*".
            unsigned int const symbol = pattern_[++i];
            switch (symbol) {
            case 'N':
                flush();
                appendOwned(*target, new parseState_stringSymbol(metadata::NAME()));
                break;
            case 'R':
                flush();
                appendOwned(*target, new parseState_stringSymbol(metadata::ARTIST()));
                break;
            case 'A':
                flush();
                appendOwned(*target, new parseState_stringSymbol(metadata::ALBUM()));
                break;
            case 'G':
                flush();
                appendOwned(*target, new parseState_stringSymbol(metadata::GENRE()));
                break;
            case 'Y':
                flush();
                appendOwned(*target, new parseState_year);
                break;
            case '#':
                flush();
                appendOwned(*target, new parseState_digits);
                break;
            case '%':
                // No flush here, so "50%% off" stays one fixed element, "50% off".
                literal += static_cast<unsigned int>('%');
                break;
            default:
                throwEx<std::runtime_error>("Unknown symbol %" + stringify(symbol));
            }
        } else if (c == '*') {
            flush();
            appendOwned(*target, new parseState_stringSymbol(uniString::utf8()));
        } else {
            literal += c;
        }
    }
    if (open) {
        throwEx<std::runtime_error>("Unterminated optional sequence in pattern");
    }
    flush();
}

// Walks the elements from the last to the first while the cursor moves through the text
// from right to left; see filenameMetadataImpl.h for positions and ranges.
void filenameMetadata::impl::parse(uniString::utf8 const& data) {
    data_ = uniString::utf32(data, false);
    for (parseState* element : parseStack_) {
        element->reset();
    }
    // With "%R - %N (%Y)" and "Artist - Title (1999)", ")" matches first, then "1999" and " (". %N
    // is open to the start of the text until lookAhead cuts it at " - ", which leaves "Title"; " -
    // " matches next and %R takes "Artist".
    position_t cursor = data_.crbegin();
    position_t const end = data_.crend();
    walk_t current = parseStack_.rbegin();
    while (current != parseStack_.rend()) {
        if (cursor == end) {
            throwEx<std::runtime_error>("Premature end of data (" + describeStackRange(current) +
                                        ")");
        }
        range_t r = (*current)->findRange(cursor, end);
        walk_t next = std::next(current);
        // The cursor is not at the end here, so a range that starts at the end can only mean that
        // nothing was found.
        if (r.first == end) {
            if ((*current)->optional()) {
                current = next;
                continue;
            }
            throwEx<std::runtime_error>("Parse error, symbol not found (" +
                                        describeStackRange(current) + ") (" +
                                        describeRemainingData(cursor) + ")");
        }
        // A match further left would drop the text between it and the cursor, so each match has to
        // start exactly at the cursor.
        if (r.first != cursor) {
            throwEx<std::runtime_error>("Parse error, data skipped to find symbol (" +
                                        describeStackRange(current) + ") (" +
                                        describeRemainingData(cursor) + ")");
        }
        if (!(*current)->finite()) {
            lookAhead(r, next, cursor);
        }
        (*current)->setFromRange(r.first, r.second);
        current = next;
        cursor = r.second;
    }
    if (cursor != end) {
        throwEx<std::runtime_error>("Data extends beyond pattern (" +
                                    describeRemainingData(cursor) + ")");
    }
    // Values are gathered in a separate map and swapped in last, so a throw before that leaves
    // tokens_ as it was. Elements report in pattern order, so when a symbol occurs twice the
    // non-empty value furthest right stays.
    tokenMap_t tokens;
    for (parseState const* element : parseStack_) {
        element->reportValue(tokens);
    }
    tokens_.swap(tokens);
}

// An open-ended element ends where the next element's nearest match begins. A free-text
// neighbour is searched one code point further on, so that it leaves one to this element; an
// optional neighbour that cannot match is passed over for good.
void filenameMetadata::impl::lookAhead(range_t& r, walk_t& next, position_t cursor) {
    position_t const end = data_.crend();
    while (next != parseStack_.rend()) {
        range_t nr = (*next)->findRange(cursor, end);
        // Free text matches right at the cursor, which would leave this element empty. With "%R%N"
        // and "Abc", the step makes %N take "c" and %R "Ab".
        if (nr.first == r.first && !(*next)->finite()) {
            nr = (*next)->findRange(std::next(cursor), end);
        }
        // Reverse iterators grow towards the start of the text, so a smaller position lies further
        // right. The range is therefore only ever shortened.
        if (nr.first < r.second) {
            r.second = nr.first;
            return;
        }
        if (nr.first != end || !(*next)->optional()) {
            return;
        }
        ++next;
    }
}

uniString::utf8 filenameMetadata::impl::describeStackRange(walk_t current) const {
    // base() of a reverse iterator points one element past it, so prev gives the forward iterator
    // to the same element. current must not be rend().
    auto const last = std::prev(current.base());
    uniString::utf8 result;
    for (auto it = parseStack_.begin(); it != parseStack_.end(); ++it) {
        result += (*it)->describe();
        if (it == last) {
            break;
        }
    }
    return result;
}

uniString::utf8 filenameMetadata::impl::describeRemainingData(position_t cursor) const {
    // cursor.base() lies just right of the code point at the cursor, so the copy includes that
    // code point, the first one not matched.
    return uniString::utf32(data_.cbegin(), cursor.base()).toUtf8(false);
}
