// The one thrower of the system, throwEx<E>, and tagged_error, the error type of the ban and
// reserved-IP list files. throwEx adds nothing to the text: what() is the message byte for
// byte. Stateless; any thread may throw.
#pragma once

#include "foundation/uniString.h"

#include <stdexcept>
#include <string>
#include <type_traits>

// A runtime error that adds only its type.
class tagged_error : public std::runtime_error {
public:
    explicit tagged_error(std::string const& message) : std::runtime_error(message) {}
};

// Exception types whose constructor takes a utf8 get the text as a utf8 of the same bytes;
// the others get it as a std::string.
template <typename E> [[noreturn]] void throwEx(uniString::utf8 const& message) {
    if constexpr (std::is_constructible<E, uniString::utf8 const&>::value) {
        throw E(message);
    } else {
        throw E(message.hideAsString());
    }
}

template <typename E> [[noreturn]] void throwEx(std::string const& message) {
    if constexpr (std::is_constructible<E, uniString::utf8 const&>::value) {
        throw E(uniString::utf8(message));
    } else {
        throw E(message);
    }
}

template <typename E> [[noreturn]] void throwEx(char const* message) {
    throwEx<E>(std::string(message ? message : ""));
}
