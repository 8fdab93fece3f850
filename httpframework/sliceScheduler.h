// sliceScheduler: which of a set of machines are due for a time slice. It keeps, between passes,
// an epoll set of the descriptors their triggers name, the earliest time limit of each, and those
// that asked to run again, so that a pass costs what is due, not what is owned: a machine that
// waits on a quiet socket costs nothing until the socket or its limit is due. Wake-up
// descriptors (a runner's pipes) can sit in the set without an owner; they only end the wait.
//
// Used by one thread at a time, the runner thread that steps the machines (an application thread
// only while it holds the runner's list lock). Every registration is level-triggered and kept
// while the machine's triggers go on naming the descriptor; a descriptor a trigger no longer
// names leaves the set, so a socket nobody waits on cannot report itself again and again.
#pragma once

#include "httpframework/trigger.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <sys/epoll.h>
#include <vector>

class sliceScheduler {
public:
    typedef std::chrono::steady_clock clock;

    // What the scheduler keeps for one machine; its owner holds it beside the machine, at a
    // fixed address for as long as the machine is scheduled.
    struct record {
        // The descriptors this record registered in the set.
        std::vector<int> watched;
        bool due = false;
        bool timed = false;
        std::multimap<clock::time_point, record*>::iterator timer;
    };

    // Throws std::runtime_error "Could not create the wait set of a runner: " + the reason.
    sliceScheduler();
    ~sliceScheduler();
    sliceScheduler(sliceScheduler const&) = delete;
    sliceScheduler& operator=(sliceScheduler const&) = delete;

    // The epoll descriptor: readable while a registered descriptor is ready, so an outer set can
    // wait on this one.
    int descriptor() const { return waitSet; }

    // A descriptor that only ends the wait (level-triggered: it must be drained, or stay ready on
    // purpose). Throws as the constructor does when epoll refuses it.
    void addWakeDescriptor(int fd);

    // After a step of the machine: registers the trigger's sockets for it, drops those it no
    // longer names, and sets its time limit. A trigger that asks to run again, or names a
    // descriptor epoll cannot watch, makes the machine due at once. A descriptor the trigger
    // names as renewed is registered again even when this record holds its number already: the
    // socket that had the number was closed and so left the set.
    void schedule(record& r, trigger const& t);
    void markDue(record& r);
    // Removes every trace of the record (registrations, limit, place among the due ones).
    void forget(record& r);

    // Waits until a registered descriptor is ready or the earliest limit passes, at most capMs
    // (-1: no cap; 0: look without waiting), and without waiting while something is due already;
    // then marks what became due.
    void wait(int capMs);
    // Hands over the due records in the order they became due, and empties the list.
    void takeDue(std::vector<record*>& out);
    bool anyDue() const { return !dueList.empty(); }
    // Milliseconds until the earliest limit, at least 1; 0 when no record has one.
    unsigned long msUntilEarliestLimit() const;

private:
    struct registration {
        record* owner = nullptr;
        std::uint32_t events = 0;
        bool wakeOnly = false;
    };

    bool watch(record& r, int fd, std::uint32_t events);
    // Drops what the set holds for the number without telling epoll (its socket is gone).
    void forgetClosed(record& r, int fd);
    void unwatch(record& r, int fd);
    void setLimit(record& r, unsigned long ms);
    void clearLimit(record& r);
    void expireLimits(clock::time_point now);

    int waitSet = -1;
    std::vector<registration> byDescriptor;
    std::vector<epoll_event> events;
    std::vector<record*> dueList;
    std::multimap<clock::time_point, record*> limits;
};
