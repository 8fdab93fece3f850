// sliceSet<M>: the machines of one owner (the runners' connections and listeners, a listener's
// connections), each held through refPtr beside what the scheduler keeps for it, and the step of
// those that are due. A machine is sliced again at once while it asks to run again, at most
// maxSlicesInARow times; one still asking then stays due for the owner's next step, so that the
// owner reaches its wait and its stop test between two turns of a machine that never settles.
//
// Used by the thread that steps the machines (the owner's runner thread), and by an application
// thread that adds or removes a machine under the runner's list lock.
#pragma once

#include "httpframework/refPtr.h"
#include "httpframework/sliceScheduler.h"
#include "httpframework/trigger.h"

#include <cstddef>
#include <list>
#include <vector>

template <typename M> class sliceSet {
public:
    struct slot_t : sliceScheduler::record {
        refPtr<M> machine;
        typename std::list<slot_t>::iterator self;
    };

    explicit sliceSet(int maxSlicesInARow_) : maxSlicesInARow(maxSlicesInARow_) {}

    // Adds the machine, due at once (its first step names what it waits on).
    void add(refPtr<M> const& machine) {
        slots.emplace_back();
        slot_t& slot = slots.back();
        slot.machine = machine;
        slot.self = std::prev(slots.end());
        scheduler.markDue(slot);
    }

    // The first slot holding the machine, or null.
    slot_t* find(refPtr<M> const& machine) {
        for (slot_t& s : slots) {
            if (s.machine == machine)
                return &s;
        }
        return nullptr;
    }

    void remove(slot_t& slot) {
        scheduler.forget(slot);
        slots.erase(slot.self);
    }

    std::size_t size() const { return slots.size(); }
    bool empty() const { return slots.empty(); }
    std::list<slot_t>& all() { return slots; }

    void markAllDue() {
        for (slot_t& s : slots)
            scheduler.markDue(s);
    }

    // Steps every machine that is due; finished ones are dropped. True when some machine asked
    // to run again more often in a row than allowed and is due still.
    bool stepDue() {
        scheduler.takeDue(stepping);
        bool unsettled = false;
        for (sliceScheduler::record* r : stepping) {
            slot_t& slot = *static_cast<slot_t*>(r);
            trigger t;
            renewed.clear();
            for (int i = 0; i < maxSlicesInARow; ++i) {
                t = slot.machine->timeSlice();
                if (!t.renewedSockets.empty())
                    renewed.insert(renewed.end(), t.renewedSockets.begin(), t.renewedSockets.end());
                if (t.finished || !t.runAgain)
                    break;
            }
            // A socket renewed by an earlier step of the row must be registered anew all the same.
            if (!renewed.empty())
                t.renewedSockets = renewed;
            if (t.finished) {
                remove(slot);
                continue;
            }
            scheduler.schedule(slot, t);
            unsettled |= t.runAgain;
        }
        return unsettled;
    }

    // The trigger with which the owner waits for this set: its epoll descriptor for reading,
    // its earliest limit, and run-again while something is due already.
    void addWaitTo(trigger& t) const {
        t.readSockets.push_back(scheduler.descriptor());
        t.wakeAfterAtMost(scheduler.msUntilEarliestLimit());
        if (scheduler.anyDue())
            t.runAgain = true;
    }

    sliceScheduler scheduler;

private:
    int maxSlicesInARow;
    std::list<slot_t> slots;
    std::vector<sliceScheduler::record*> stepping;
    std::vector<int> renewed;
};
