// The wake-up list of a ring: one hand-over per sink and wake-up, pending entries not handed
// again, joining twice, leaving, and entries without a sink.
#include "service/runner/wakeUpList.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Records each hand-over: the entries, in one call.
class recordingSink : public wakeUpSink {
public:
    void wakeUpEntries(wakeUpEntry* const* entries, size_t count) override {
        // Copies the pointers, so the record does not depend on the caller's array. One call
        // becomes one element, which tells a single hand-over of three entries from three
        // hand-overs of one.
        calls.emplace_back(entries, entries + count);
    }
    std::vector<std::vector<wakeUpEntry*>> calls;
};

TEST(wakeUpList, aWakeUpHandsEachSinkItsEntriesInOneCallAndEmptiesTheList) {
    recordingSink first;
    recordingSink second;
    // An entry only needs an address as its owner here, so plain ints stand in for runnables.
    int owners[5] = {};
    std::vector<std::unique_ptr<wakeUpEntry>> entries;
    for (int& owner : owners) {
        entries.push_back(std::make_unique<wakeUpEntry>(&owner));
    }
    wakeUpList list;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Entries 0, 2 and 4 go to the first sink, 1 and 3 to the second. As neighbours always
        // differ, handing over runs of equal sinks would give five calls instead of two.
        entries[i]->setSink(i % 2 == 0 ? &first : &second);
        list.add(entries[i].get());
    }
    EXPECT_EQ(list.size(), 5u);
    list.wakeAll();
    ASSERT_EQ(first.calls.size(), 1u);
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(first.calls[0].size(), 3u);
    EXPECT_EQ(second.calls[0].size(), 2u);
    // A wake-up marks the entries and drops them from the list, so an owner that wants the next
    // one has to join again.
    for (const auto& e : entries) {
        EXPECT_TRUE(e->pending());
        EXPECT_FALSE(list.contains(e.get()));
    }
    EXPECT_EQ(list.size(), 0u);
    list.wakeAll();
    EXPECT_EQ(first.calls.size(), 1u) << "an empty list wakes nobody";
}

TEST(wakeUpList, anEntryStillPendingIsNotHandedOverAgain) {
    recordingSink sink;
    int a = 0;
    int b = 0;
    wakeUpEntry stillPending(&a);
    wakeUpEntry taken(&b);
    stillPending.setSink(&sink);
    taken.setSink(&sink);
    wakeUpList list;
    list.add(&stillPending);
    list.add(&taken);
    list.wakeAll();
    EXPECT_TRUE(taken.takePending()); // its owner stepped; the other one has not yet
    list.add(&stillPending);
    list.add(&taken);
    list.wakeAll();
    ASSERT_EQ(sink.calls.size(), 2u);
    // The first round handed over both. In the second, stillPending carries its mark from the
    // first, so only the entry whose mark was taken reaches the sink.
    EXPECT_EQ(sink.calls[1], std::vector<wakeUpEntry*>{&taken});
    EXPECT_TRUE(stillPending.pending());
}

TEST(wakeUpList, joiningTwiceListsOnceAndLeavingTwiceIsHarmless) {
    recordingSink sink;
    int owner = 0;
    wakeUpEntry entry(&owner);
    entry.setSink(&sink);
    wakeUpList list;
    list.add(&entry);
    list.add(&entry);
    EXPECT_EQ(list.size(), 1u);
    list.remove(&entry);
    list.remove(&entry);
    EXPECT_EQ(list.size(), 0u);
    list.wakeAll();
    EXPECT_TRUE(sink.calls.empty()) << "an entry that left is not woken";
    EXPECT_FALSE(entry.pending());
}

TEST(wakeUpList, anEntryWithoutASinkIsOnlyMarkedPending) {
    int owner = 0;
    wakeUpEntry entry(&owner);
    wakeUpList list;
    list.add(&entry);
    // With no sink to tell, the mark is the only trace of the wake-up, and the owner finds it
    // through takePending().
    list.wakeAll();
    EXPECT_TRUE(entry.pending());
    EXPECT_TRUE(entry.takePending());
    EXPECT_FALSE(entry.takePending()) << "taken once";
}

TEST(wakeUpEntry, aDirectWakeTellsTheSinkOnlyWhenNotPendingYet) {
    recordingSink sink;
    int owner = 0;
    wakeUpEntry entry(&owner);
    entry.setSink(&sink);
    entry.wake();
    // The first wake sets the mark and calls the sink; this one finds the mark set and adds no
    // call.
    entry.wake();
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0][0]->ownerObject(), &owner);
    // Taking the mark arms the entry again, so the next wake becomes the sink's second call.
    entry.takePending();
    entry.wake();
    EXPECT_EQ(sink.calls.size(), 2u);
}

} // namespace
