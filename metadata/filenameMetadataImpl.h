// The compiled pattern of filenameMetadata: one parse-state element per pattern item, and the
// right-to-left matcher that walks them. Private to the matcher (and its tests). Positions are
// reverse iterators over the decoded text, so "after" a position means further left in the text;
// a range (first, second) covers first up to, not including, second, and a search that finds
// nothing returns (to, to).
#pragma once

#include "metadata/filenameMetadata.h"

#include <list>
#include <string>
#include <utility>

class filenameMetadata::impl {
public:
    using position_t = uniString::utf32::const_reverse_iterator;
    using range_t = std::pair<position_t, position_t>;

    class parseState;
    using parseStack_t = std::list<parseState*>;

    // One item of the compiled pattern.
    class parseState {
    public:
        virtual ~parseState() = default;
        // The range this element would match searching from `from`, never passing `to`.
        virtual range_t findRange(position_t from, position_t to) { return range_t(from, to); }
        // Takes the value from a matched range.
        virtual void setFromRange(position_t, position_t) {}
        virtual void reportValue(tokenMap_t&) const {}
        // The element as written in the pattern, for error messages.
        virtual uniString::utf8 describe() const = 0;
        virtual void reset() {}
        // May match nothing (then it is skipped).
        virtual bool optional() const { return false; }
        // Its own symbol fixes its range; otherwise the range ends where the next element's
        // match begins.
        virtual bool finite() const { return false; }
    };

    class parseState_fixed : public parseState {
    public:
        explicit parseState_fixed(uniString::utf32 const& text) : text_(text) {}
        range_t findRange(position_t from, position_t to) override;
        uniString::utf8 describe() const override;
        bool finite() const override { return true; }

    private:
        uniString::utf32 text_;
    };

    // %N %R %A %G with the frame id as key, or * with no key (never reported).
    class parseState_stringSymbol : public parseState {
    public:
        explicit parseState_stringSymbol(uniString::utf8 const& key) : key_(key) {}
        void setFromRange(position_t first, position_t second) override;
        void reportValue(tokenMap_t& tokens) const override;
        uniString::utf8 describe() const override;
        void reset() override { value_.clear(); }

    private:
        uniString::utf8 key_;
        uniString::utf32 value_;
    };

    // %Y: four consecutive digits.
    class parseState_year : public parseState {
    public:
        range_t findRange(position_t from, position_t to) override;
        void setFromRange(position_t first, position_t second) override;
        void reportValue(tokenMap_t& tokens) const override;
        uniString::utf8 describe() const override { return uniString::utf8("%YEAR"); }
        void reset() override { value_.clear(); }
        bool finite() const override { return true; }

    private:
        uniString::utf32 value_;
    };

    // %#: a run of digits, never reported.
    class parseState_digits : public parseState {
    public:
        range_t findRange(position_t from, position_t to) override;
        uniString::utf8 describe() const override { return uniString::utf8("%#"); }
    };

    // [ ... ]: a sequence that is matched whole or skipped.
    class parseState_optional : public parseState {
    public:
        ~parseState_optional() override;
        range_t findRange(position_t from, position_t to) override;
        void setFromRange(position_t first, position_t second) override;
        void reportValue(tokenMap_t& tokens) const override;
        uniString::utf8 describe() const override;
        void reset() override;
        bool optional() const override { return true; }
        bool finite() const override;

        parseStack_t& stack() { return stack_; }

    private:
        parseStack_t stack_;
    };

    impl() = default;
    ~impl();
    impl(impl const&) = delete;
    impl& operator=(impl const&) = delete;

    void setPattern(uniString::utf8 const& pattern);
    void parse(uniString::utf8 const& data);

    tokenMap_t const& getTokens() const { return tokens_; }
    std::size_t countTokens() const { return tokens_.size(); }
    uniString::utf8& operator[](uniString::utf8 const& key) { return tokens_[key]; }
    void deleteToken(uniString::utf8 const& key) { tokens_.erase(key); }

    void clearparseStack() { clearparseStack(parseStack_); }
    static void clearparseStack(parseStack_t& stack);

    // A code point for messages: itself from '0' to 'z', otherwise its decimal value.
    static std::string stringify(unsigned int c);

private:
    using walk_t = parseStack_t::reverse_iterator;

    // The descriptions of the elements from the first in the pattern up to `current`.
    uniString::utf8 describeStackRange(walk_t current) const;
    // The text not matched yet: from the start of the text up to the cursor.
    uniString::utf8 describeRemainingData(position_t cursor) const;
    void lookAhead(range_t& r, walk_t& next, position_t cursor);

    uniString::utf32 pattern_;
    uniString::utf32 data_;
    tokenMap_t tokens_;
    parseStack_t parseStack_;
};
