// wakeUpList: the sleepers waiting on one ring of a stream, grouped by their sink (their
// network thread), so that a write wakes each network thread once, handing it all of its
// sleepers in one call, instead of waking every listener one by one. A wake-up empties the
// list: a woken sleeper joins again when it has caught up once more.
//
// Not locked itself: the stream holds the ring's wait lock around every call, and the sinks
// are called under it (a listener leaves the list under the same lock before it is destroyed,
// so no entry is touched after that). Steady state allocates nothing: the groups keep their
// memory.
#pragma once

#include "service/runner/wakeUpEntry.h"

#include <vector>

class wakeUpList {
public:
    wakeUpList() = default;
    wakeUpList(const wakeUpList&) = delete;
    wakeUpList& operator=(const wakeUpList&) = delete;

    // Joins the group of the entry's current sink; an entry already in this list stays once.
    void add(wakeUpEntry* entry);
    // Leaves the list; nothing happens when the entry is not in it.
    void remove(wakeUpEntry* entry);
    bool contains(const wakeUpEntry* entry) const { return entry->listedIn == this; }
    size_t size() const;

    // Marks every entry pending, hands each group's newly pending entries to its sink in one
    // call and empties the list.
    void wakeAll();

private:
    struct group_t {
        wakeUpSink* sink;
        std::vector<wakeUpEntry*> entries;
    };
    std::vector<group_t> groups;
};
