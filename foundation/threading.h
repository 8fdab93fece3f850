// Threads and synchronisation objects used by every thread of the server: the thread wrapper
// Tthread with its POSIX part thread_CORE, the mutex with its scoped lock, condition variables,
// events with manual or automatic reset, the wait functions over waitable objects, and a
// reader/writer lock. All objects here may be shared between threads; each thread object is
// started, joined and destroyed by the one thread that owns it.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

// The POSIX side of a thread object: the running flag and the native handle. The flag is touched
// only by the owning thread (start, join, destruction), never by the started thread, so it needs
// no lock.
class thread_CORE {
public:
    thread_CORE() = default;
    thread_CORE(const thread_CORE&) = delete;
    thread_CORE& operator=(const thread_CORE&) = delete;

    // Waits for a thread that is still running (the owner must make its body return first).
    ~thread_CORE();

    // Waits for the started thread to end and clears the running flag. The exit value is not
    // collected.
    void join();

    // Blocks the process signal set (SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD,
    // SIGWINCH, SIGUSR1, SIGUSR2) in the calling thread, so that only the signal thread, which
    // collects them with sigwait, ever receives them. Returns pthread_sigmask's result.
    static int standard_signal_block();

    // The native handle, for pthread_kill.
    operator pthread_t() const { return m_handle; }

    // True from a successful start until join (also after the body has returned on its own).
    bool running() const { return m_running; }

protected:
    bool m_running = false;
    pthread_t m_handle{};
};

// Abstract thread body: a class derived from Tthread<vthread_stub> implements operator()().
// Such a class must stop and join its thread in its own destructor: its members are gone by the
// time the base class destructors run.
class vthread_stub {
public:
    virtual int operator()() = 0;
    virtual ~vthread_stub() = default;
};

// Thread body that calls a plain function; the signal thread is started this way.
class pointer_to_thread_function {
public:
    typedef unsigned int (*function_t)();

    pointer_to_thread_function(function_t f) : m_function(f) {} // NOLINT: converts on purpose
    unsigned int operator()() { return m_function(); }

private:
    function_t m_function;
};

// The thread wrapper: thread_CORE owns the POSIX thread, T is the body run on it.
template <typename T> class Tthread : public thread_CORE, public T {
public:
    template <typename... A>
    explicit Tthread(A&&... args) : thread_CORE(), T(std::forward<A>(args)...) {}

    // Joins a running thread before the body part is destroyed, so the thread never runs on a
    // destroyed body.
    ~Tthread();

    // Starts the body on a new thread; throws when the object's thread still runs (until it is
    // joined) or when no thread can be made.
    void start();

private:
    static void* _start_func(void* arg);
};

// ---------------------------------------------------------------------------------------------
// Synchronisation objects
// ---------------------------------------------------------------------------------------------

// Something a thread can wait for: an event until it is signalled, a mutex until it is acquired.
class Win32SyncObject {
public:
    virtual void syncObjectWait() = 0;
    // True when the object was signalled (or acquired) within timeoutMs; -1 waits for ever.
    virtual bool syncObjectTimedWait(int timeoutMs) = 0;
    virtual ~Win32SyncObject() = default;
};

namespace ZELT_namespace {

class conditionVariable;

// A non-recursive pthread mutex: a thread must not lock it twice, only the holder unlocks it.
class mutex : public Win32SyncObject {
public:
    mutex();
    ~mutex() override;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock();
    void unlock();
    // Tries in steps of 100 ms: 0 tries once, -1 blocks, 1..99 ms (or below -1) fails at once.
    bool timedLock(int timeoutMs);

    void syncObjectWait() override { lock(); }
    bool syncObjectTimedWait(int timeoutMs) override { return timedLock(timeoutMs); }

private:
    friend class conditionVariable;
    pthread_mutex_t m_mutex;
};

// Unlocks a mutex held by the caller; destructors use it, as they must not throw.
void releaseQuietly(mutex& m) noexcept;

// Holds a mutex for exactly the scope it lives in, also when an exception leaves the scope.
class stackLock {
public:
    explicit stackLock(mutex& m) : m_mutex(m) { m_mutex.lock(); }
    ~stackLock() { releaseQuietly(m_mutex); }
    stackLock(const stackLock&) = delete;
    stackLock& operator=(const stackLock&) = delete;

private:
    mutex& m_mutex;
};

// A pthread condition variable, always used with a mutex that the caller holds.
class conditionVariable {
public:
    conditionVariable();
    ~conditionVariable();
    conditionVariable(const conditionVariable&) = delete;
    conditionVariable& operator=(const conditionVariable&) = delete;

    void signal();
    void broadcast();
    void wait(mutex& held);
    // True when woken (also spuriously), false when timeoutMs passed.
    bool timedWait(mutex& held, int timeoutMs);

private:
    pthread_cond_t m_cond;
};

// What a wait over several events sleeps on: each event it watches tells it when it is set,
// so the wait sleeps until then instead of polling. Lock order: an event's lock before a
// watcher's.
class eventWatcher {
public:
    eventWatcher() = default;
    eventWatcher(const eventWatcher&) = delete;
    eventWatcher& operator=(const eventWatcher&) = delete;

    // Any thread (an event's set, under the event's lock).
    void tell();
    // The waiting thread: forgets what it was told before it looks at its events again.
    void forget();
    // The waiting thread: sleeps until told, at most timeoutMs (-1: no limit); true when told.
    bool waitUntilTold(int timeoutMs);

private:
    mutex m_lock;
    conditionVariable m_told;
    bool m_wasTold = false;
};

// An event with manual reset (stays signalled until reset) or automatic reset (each wait or
// poll that finds it signalled consumes the signal).
class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);
    ~event() override = default;

    void set();
    void reset();
    void wait();
    bool timedWait(int timeoutMs);

    // A wait over several objects: the watcher is told at every set until it is taken away.
    void addWatcher(eventWatcher* w);
    void removeWatcher(eventWatcher* w);

    void syncObjectWait() override { wait(); }
    bool syncObjectTimedWait(int timeoutMs) override { return timedWait(timeoutMs); }

    operator Win32SyncObject*() { return this; }

private:
    bool m_manualReset;
    bool m_signalled = false;
    mutex m_lock;
    conditionVariable m_cond;
    std::vector<eventWatcher*> m_watchers; // under m_lock
};

// Reader/writer lock that prefers waiting writers.
class readWriteLock {
public:
    readWriteLock() = default;
    readWriteLock(const readWriteLock&) = delete;
    readWriteLock& operator=(const readWriteLock&) = delete;

    void readLock();
    void readUnlock();
    void writeLock();
    void writeUnlock();

private:
    mutex m_lock;
    conditionVariable m_writers;
    conditionVariable m_readers;
    int m_count = 0; // readers holding the lock; -1 while a writer holds it
    bool m_writerWaiting = false;
};

class stackReadLock {
public:
    explicit stackReadLock(readWriteLock& l) : m_lock(l) { m_lock.readLock(); }
    ~stackReadLock();
    stackReadLock(const stackReadLock&) = delete;
    stackReadLock& operator=(const stackReadLock&) = delete;

private:
    readWriteLock& m_lock;
};

class stackWriteLock {
public:
    explicit stackWriteLock(readWriteLock& l) : m_lock(l) { m_lock.writeLock(); }
    ~stackWriteLock();
    stackWriteLock(const stackWriteLock&) = delete;
    stackWriteLock& operator=(const stackWriteLock&) = delete;

private:
    readWriteLock& m_lock;
};

} // namespace ZELT_namespace

// The synchronisation types are used unqualified everywhere except the mutex, whose plain name
// would meet std::mutex.
using ZELT_namespace::conditionVariable;
using ZELT_namespace::event;
using ZELT_namespace::readWriteLock;
using ZELT_namespace::stackLock;
using ZELT_namespace::stackReadLock;
using ZELT_namespace::stackWriteLock;

// Set or reset an event; false when the event failed. They never throw.
bool SetEvent(ZELT_namespace::event& e);
bool SetEvent(ZELT_namespace::event* e);
bool ResetEvent(ZELT_namespace::event& e);
bool ResetEvent(ZELT_namespace::event* e);

// 1 when the object was signalled (or acquired) within timeoutMs, 0 when not, -1 when the
// wait failed. Never throws.
int WaitForSingleObject(Win32SyncObject* object, int timeoutMs);

// Looks at the objects in order, then sleeps until one of them may have changed: an event tells
// the wait when it is set; a set holding any other object (a mutex, which cannot tell) is
// looked at again every millisecond. Wait-any: the 1-based index of the first object found
// signalled (lowest index in a look); wait-all: 1 once every object was found signalled;
// 0 once timeoutMs has passed (a time-out of 0 or less, other than -1, returns 0 at once);
// -1 on failure. A look has the effect of a zero-time wait: it consumes an automatic-reset
// event and acquires a free mutex. Never throws.
int WaitForMultipleObjects(int count, Win32SyncObject* const objects[], bool waitAll,
                           int timeoutMs);

// ---------------------------------------------------------------------------------------------
// Tthread members
// ---------------------------------------------------------------------------------------------

namespace threadingDetail {
[[noreturn]] void throwThreadStartError(bool alreadyRunning); // threadCore.cpp
}

template <typename T> Tthread<T>::~Tthread() {
    if (m_running)
        join();
}

template <typename T> void Tthread<T>::start() {
    if (m_running)
        threadingDetail::throwThreadStartError(true);
    if (pthread_create(&m_handle, nullptr, &Tthread<T>::_start_func, this) != 0)
        threadingDetail::throwThreadStartError(false);
    m_running = true;
}

template <typename T> void* Tthread<T>::_start_func(void* arg) {
    thread_CORE::standard_signal_block();
    Tthread<T>* self = static_cast<Tthread<T>*>(arg);
    auto result = static_cast<T&>(*self)();
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
