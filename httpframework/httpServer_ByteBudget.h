// httpServer_ByteBudget: how many bytes of peers' requests (input buffers and bodies) the
// connections of one server runner hold together, and the most they may. A connection asks
// before it receives and reports what it holds after each step; one that finds the budget spent
// refuses its request, so many large uploads at once cannot take the process's memory. Shared by
// the runner, its listeners and their connections through refPtr; stepped on the runner thread,
// though a connection released on another thread gives its bytes back from there (hence the
// atomic count).
#pragma once

#include "httpframework/refCountBaseMT.h"

#include <atomic>
#include <cstdint>

class httpServer_ByteBudget : public refCountBaseMT {
public:
    explicit httpServer_ByteBudget(std::uint64_t limit_) : limit(limit_) {}

    // Whether a connection may take that many bytes more.
    bool allows(std::uint64_t more) const { return used.load() + more <= limit; }
    // A connection that held before now holds now.
    void change(std::uint64_t before, std::uint64_t now) {
        if (now >= before)
            used += now - before;
        else
            used -= before - now;
    }
    std::uint64_t inUse() const { return used.load(); }

    std::uint64_t const limit;

private:
    std::atomic<std::uint64_t> used{0};
};
