// The value storage behind every configuration option, and the conversions between an
// option's text form and its type. Any thread may read through these while another assigns:
// server-wide numbers and switches are atomics, texts and per-stream lists sit behind a small
// lock of their own that is held only while a value is copied in or out.
#pragma once

#include "foundation/uniString.h"

#include <atomic>
#include <map>
#include <mutex>
#include <type_traits>
#include <vector>

namespace configOptions {

// Highest stream index a per-stream list may hold: a file can name any number after the
// underscore, and each list grows to the highest index assigned.
constexpr unsigned long maxStreamIndex = 1024;

// Text to value, read from the start of the text as the C library's number conversions do
// (leading white space, an optional sign, digits up to the first other byte; no digits give
// 0). Numbers keep their 32-bit meaning: int saturates at its limits, unsigned long is an
// unsigned 32-bit number (-1 gives 4294967295, too large gives 4294967295).
void convert(uniString::utf8 const& text, bool& value);
void convert(uniString::utf8 const& text, int& value);
void convert(uniString::utf8 const& text, unsigned long& value);
void convert(uniString::utf8 const& text, double& value);
void convert(uniString::utf8 const& text, uniString::utf8& value);

// Value to text: switches "1"/"0", integers in decimal, doubles in general notation with six
// significant digits, texts unchanged.
uniString::utf8 revert(bool value);
uniString::utf8 revert(int value);
uniString::utf8 revert(unsigned long value);
uniString::utf8 revert(double value);
uniString::utf8 revert(char const* value);
uniString::utf8 revert(uniString::utf8 const& value);

template <typename T> T converted(uniString::utf8 const& text) {
    T value{};
    convert(text, value);
    return value;
}

// Unsigned options hold 32-bit numbers also when a caller hands over a wider one.
template <typename T> T normalised(T value) {
    if constexpr (std::is_same<T, unsigned long>::value) {
        return value & 0xFFFFFFFFUL;
    } else {
        return value;
    }
}

// Throws std::runtime_error for an index above maxStreamIndex.
void checkStreamIndex(unsigned long index);

// The list operations of the option model, over a plain vector.
template <typename T, typename D>
T fetchMulti(std::vector<T> const& values, unsigned long const& index, D def) {
    return index < values.size() ? values[index] : T(def);
}

template <typename T, typename D>
void native_assignMulti(std::vector<T>& values, unsigned long index, T const& value, D def) {
    checkStreamIndex(index);
    while (values.size() <= index) {
        values.push_back(T(def));
    }
    values[index] = normalised(value);
}

template <typename T, typename D>
void assignMulti(std::vector<T>& values, unsigned long index, uniString::utf8 const& text, D def) {
    native_assignMulti(values, index, converted<T>(text), def);
}

// One server-wide number or switch. It always holds a value: the default until assigned.
template <typename T> class globalValue {
public:
    explicit globalValue(T def) : m_default(def), m_value(def) {}
    globalValue(globalValue const&) = delete;
    globalValue& operator=(globalValue const&) = delete;

    T get() const { return m_value.load(); }
    T defaultValue() const { return m_default; }
    void set(T value) { m_value.store(normalised(value)); }
    void clear() { m_value.store(m_default); }

private:
    T const m_default;
    std::atomic<T> m_value;
};

// One server-wide text. Readers get a copy taken under the lock, so an assignment on another
// thread never tears it.
template <> class globalValue<uniString::utf8> {
public:
    explicit globalValue(char const* def) : m_default(def) {}
    globalValue(globalValue const&) = delete;
    globalValue& operator=(globalValue const&) = delete;

    uniString::utf8 get() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_assigned ? m_value : m_default;
    }
    uniString::utf8 defaultValue() const { return m_default; }
    void set(uniString::utf8 const& value) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_value = value;
        m_assigned = true;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_value.clear();
        m_assigned = false;
    }
    // True once a value was assigned since construction or the last clear.
    bool assigned() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_assigned;
    }

private:
    uniString::utf8 const m_default;
    mutable std::mutex m_lock;
    uniString::utf8 m_value;
    bool m_assigned = false;
};

// One per-stream option: the values by stream index (unassigned indexes below an assigned one
// hold the default) and the read map that tells a value set for a stream from padding.
template <typename T> class streamValues {
public:
    template <typename D> explicit streamValues(D def) : m_default(def) {}
    streamValues(streamValues const&) = delete;
    streamValues& operator=(streamValues const&) = delete;

    T get(unsigned long index) const {
        std::lock_guard<std::mutex> hold(m_lock);
        return fetchMulti(m_values, index, m_default);
    }
    T defaultValue() const { return m_default; }
    void set(unsigned long index, T const& value) {
        std::lock_guard<std::mutex> hold(m_lock);
        native_assignMulti(m_values, index, value, m_default);
        m_read[index] = true;
    }
    bool isRead(unsigned long index) const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_read.count(index) != 0;
    }
    // The value set for the stream, under one hold of the lock; false when none was set.
    bool getIfSet(unsigned long index, T& value) const {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_read.count(index) == 0) {
            return false;
        }
        value = fetchMulti(m_values, index, m_default);
        return true;
    }
    void unread(unsigned long index) {
        checkStreamIndex(index);
        std::lock_guard<std::mutex> hold(m_lock);
        m_read[index] = false;
    }
    unsigned long count() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_values.size();
    }
    // The stream's value goes back to the default and counts as never set, so the fallback to
    // the server-wide value holds for it again.
    void forget(unsigned long index) {
        std::lock_guard<std::mutex> hold(m_lock);
        if (index < m_values.size()) {
            m_values[index] = m_default;
        }
        m_read.erase(index);
    }
    void clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_values.clear();
        m_read.clear();
    }

private:
    T const m_default;
    mutable std::mutex m_lock;
    std::vector<T> m_values;
    std::map<unsigned long, bool> m_read;
};

// The two fallback rules of a per-stream option (the "stream" column of optionTable.h); the
// server-wide value is read from object only when the stream's own value does not count.
// whenSet: the stream's value when it was set for the stream, whatever it is.
template <typename T, typename C>
T whenSet(streamValues<T> const& values, unsigned long index, C const& object,
          T (C::*serverWide)() const) {
    T own{};
    return values.getIfSet(index, own) ? own : (object.*serverWide)();
}

// whenNotEmpty: the stream's text unless it is empty (an empty password or key is no value).
template <typename C>
uniString::utf8 whenNotEmpty(streamValues<uniString::utf8> const& values, unsigned long index,
                             C const& object, uniString::utf8 (C::*serverWide)() const) {
    uniString::utf8 own = values.get(index);
    return own.empty() ? (object.*serverWide)() : own;
}

} // namespace configOptions
