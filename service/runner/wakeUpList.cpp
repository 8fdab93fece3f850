// wakeUpList: joining, leaving and the grouped wake-up. The caller holds the list's lock.
#include "service/runner/wakeUpList.h"

#include <algorithm>

void wakeUpList::add(wakeUpEntry* entry) {
    if (entry->listedIn == this) {
        return;
    }
    entry->listedIn = this;
    wakeUpSink* const sink = entry->currentSink();
    for (group_t& g : groups) {
        if (g.sink == sink) {
            g.entries.push_back(entry);
            return;
        }
    }
    groups.push_back(group_t{sink, {entry}});
}

namespace {

// Takes entry out of the group's entries; false when it is not there. From the back: an entry
// leaving soon after it joined (a join that found data) sits near the end.
bool takeOut(std::vector<wakeUpEntry*>& entries, wakeUpEntry* entry) {
    const auto at = std::find(entries.rbegin(), entries.rend(), entry);
    if (at == entries.rend()) {
        return false;
    }
    // Order within a group does not matter: swap the last one in.
    *at = entries.back();
    entries.pop_back();
    return true;
}

} // namespace

void wakeUpList::remove(wakeUpEntry* entry) {
    if (entry->listedIn != this) {
        return;
    }
    entry->listedIn = nullptr;
    // Its sink's group first, where it joined.
    wakeUpSink* const sink = entry->currentSink();
    for (group_t& g : groups) {
        if (g.sink == sink && takeOut(g.entries, entry)) {
            return;
        }
    }
    for (group_t& g : groups) {
        if (g.sink != sink && takeOut(g.entries, entry)) {
            return;
        }
    }
}

size_t wakeUpList::size() const {
    size_t n = 0;
    for (const group_t& g : groups) {
        n += g.entries.size();
    }
    return n;
}

void wakeUpList::wakeAll() {
    for (group_t& g : groups) {
        // Keep only the entries that turn pending now; the others' sinks were told already.
        size_t kept = 0;
        for (wakeUpEntry* e : g.entries) {
            e->listedIn = nullptr;
            if (e->markPending()) {
                g.entries[kept++] = e;
            }
        }
        if (kept != 0 && g.sink) {
            g.sink->wakeUpEntries(g.entries.data(), kept);
        }
        g.entries.clear();
    }
}
