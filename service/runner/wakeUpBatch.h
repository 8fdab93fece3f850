// wakeUpBatch: sleepers that join a wait list together. A network thread's runnables that go to
// sleep on the same list during one pass (the listeners of one stream's ring, after the write
// that woke them all) join it in one lock hold at the end of the pass, instead of taking the
// list's lock one by one while every other network thread wants it too.
//
// Joining keeps its rule: an entry joins first and what it waits for is tested afterwards, so a
// wake-up that lands between the sleeper's look and its join is never slept through. The test
// covers the whole window from the sleeper's look: data beyond what it has seen, or any wake-up
// of the list since it looked (the list counts them), since the entry was not yet listed for
// those.
//
// Threads: the network thread that collected the joins calls joinAll; the list takes its own
// lock. Pure interface: the stream's rings implement it, the network threads call it.
#pragma once

#include "service/runner/wakeUpEntry.h"

#include <cstdint>

class wakeUpJoinable;

// One sleeper's join, collected during the pass.
struct wakeUpJoin_t {
    wakeUpJoinable* list;
    wakeUpEntry* entry;
    uint32_t seen;      // it waits for data beyond this position
    uint32_t wakeCount; // the list's wake-ups counted when it looked
    bool waits;         // joinAll: false when the owner must be stepped again at once
};

class wakeUpJoinable {
public:
    // Joins every entry (all of this list), then tests each; one found with something to do is
    // taken out again and its waits cleared.
    virtual void joinAll(wakeUpJoin_t* joins, size_t count) = 0;

protected:
    ~wakeUpJoinable() = default;
};
