// The parse-state elements of a compiled file-name pattern: how each finds its range in the
// text (searching from the right-hand end towards the start), takes its value and reports it.
// Used by one thread at a time, with the object that owns them.
#include "metadata/filenameMetadataImpl.h"

#include "foundation/stringUtil.h"
#include "metadata/metadata.h"

#include <iterator>

using impl = filenameMetadata::impl;

namespace {

bool isDigit(unsigned int c) {
    return c >= '0' && c <= '9';
}

// The code points of a range in text order (the range runs right to left).
uniString::utf32 textOrder(impl::position_t first, impl::position_t second) {
    return uniString::utf32(second.base(), first.base());
}

constexpr std::size_t yearDigits = 4;

} // namespace

// The nearest occurrence of the text: the first position, scanning from `from`, at which the
// text read backwards lies wholly before `to`.
impl::range_t impl::parseState_fixed::findRange(position_t from, position_t to) {
    std::size_t const length = text_.size();
    if (length == 0) {
        return range_t(to, to);
    }
    for (position_t p = from; static_cast<std::size_t>(to - p) >= length; ++p) {
        bool matches = true;
        for (std::size_t k = 0; k < length && matches; ++k) {
            matches = p[k] == text_[length - 1 - k];
        }
        if (matches) {
            return range_t(p, p + length);
        }
    }
    return range_t(to, to);
}

uniString::utf8 impl::parseState_fixed::describe() const {
    return text_.toUtf8(false);
}

void impl::parseState_stringSymbol::setFromRange(position_t first, position_t second) {
    if (key_.empty()) {
        return;
    }
    value_ = stringUtil::stripWhitespace(textOrder(first, second));
}

void impl::parseState_stringSymbol::reportValue(tokenMap_t& tokens) const {
    if (!key_.empty() && !value_.empty()) {
        tokens[key_] = value_.toUtf8(false);
    }
}

uniString::utf8 impl::parseState_stringSymbol::describe() const {
    return key_.empty() ? uniString::utf8("*") : uniString::utf8("%") + key_;
}

// The four right-hand digits of the nearest run of at least four.
impl::range_t impl::parseState_year::findRange(position_t from, position_t to) {
    position_t runStart = from;
    std::size_t count = 0;
    for (position_t p = from; p != to; ++p) {
        if (!isDigit(*p)) {
            count = 0;
            continue;
        }
        if (count == 0) {
            runStart = p;
        }
        if (++count == yearDigits) {
            return range_t(runStart, p + 1);
        }
    }
    return range_t(to, to);
}

void impl::parseState_year::setFromRange(position_t first, position_t second) {
    value_ = textOrder(first, second);
}

void impl::parseState_year::reportValue(tokenMap_t& tokens) const {
    if (!value_.empty()) {
        tokens[metadata::YEAR()] = value_.toUtf8(false);
    }
}

impl::range_t impl::parseState_digits::findRange(position_t from, position_t to) {
    position_t p = from;
    while (p != to && !isDigit(*p)) {
        ++p;
    }
    if (p == to) {
        return range_t(to, to);
    }
    position_t const start = p;
    while (p != to && isDigit(*p)) {
        ++p;
    }
    return range_t(start, p);
}

impl::parseState_optional::~parseState_optional() {
    clearparseStack(stack_);
}

// Matches the whole inner sequence, right to left; no inner element is skipped. When a later
// element does not continue where the one before ended, the whole sequence is tried again one
// code point further on. A non-finite inner element ends where the next one's match begins.
impl::range_t impl::parseState_optional::findRange(position_t from, position_t to) {
    reset();
    if (stack_.empty()) {
        return range_t(to, to);
    }
    position_t start = from;
    position_t cursor = from;
    bool firstElement = true;
    auto current = stack_.rbegin();
    while (current != stack_.rend()) {
        if (cursor == to) {
            reset();
            return range_t(to, to);
        }
        range_t r = (*current)->findRange(cursor, to);
        if (r.first == to) {
            reset();
            return range_t(to, to);
        }
        if (firstElement) {
            start = r.first;
        } else if (r.first != cursor) {
            reset();
            ++start;
            cursor = start;
            firstElement = true;
            current = stack_.rbegin();
            continue;
        }
        auto const next = std::next(current);
        if (!(*current)->finite() && next != stack_.rend()) {
            // Searched from the element's own start, so the range can only shrink.
            range_t const nr = (*next)->findRange(r.first, to);
            if (nr.first < r.second) {
                r.second = nr.first;
            }
        }
        (*current)->setFromRange(r.first, r.second);
        cursor = r.second;
        firstElement = false;
        current = next;
    }
    return range_t(start, cursor);
}

void impl::parseState_optional::setFromRange(position_t first, position_t second) {
    findRange(first, second);
}

void impl::parseState_optional::reportValue(tokenMap_t& tokens) const {
    for (parseState const* element : stack_) {
        element->reportValue(tokens);
    }
}

uniString::utf8 impl::parseState_optional::describe() const {
    uniString::utf8 result("[");
    for (parseState const* element : stack_) {
        result += element->describe();
    }
    result += "]";
    return result;
}

void impl::parseState_optional::reset() {
    for (parseState* element : stack_) {
        element->reset();
    }
}

bool impl::parseState_optional::finite() const {
    for (parseState const* element : stack_) {
        if (!element->finite()) {
            return false;
        }
    }
    return true;
}
