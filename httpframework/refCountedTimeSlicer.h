// refCountedTimeSlicer<X, trigger>: the counted, time-sliced form of a framework machine that the
// runners and listeners keep in their lists (held through refPtr). Stepped by its owner's runner
// thread only.
#pragma once

#include "httpframework/fsm.h"
#include "httpframework/refCountBaseMT.h"

#include <utility>

template <typename X, typename T>
class refCountedTimeSlicer : public fsm<X, T>, public refCountBaseMT {
public:
    template <typename... A>
    explicit refCountedTimeSlicer(A&&... args) : fsm<X, T>(std::forward<A>(args)...) {}

    T timeSlice() { return (*this)(X::message_t::timeSliceMessage()); }
    // Only machines whose message_t has a finish-up message (the server listener) use this.
    T finishUp() { return (*this)(X::message_t::finishUpMessage()); }
};
