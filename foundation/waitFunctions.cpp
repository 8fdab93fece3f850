// WaitForSingleObject and WaitForMultipleObjects over Win32SyncObject. They never throw: a
// failure of an object becomes the result -1. Any thread; between its looks a wait over several
// objects sleeps on a watcher of its own that its events tell when they are set.
#include "foundation/threading.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// Objects that cannot tell a watcher (a mutex) are looked at again this often.
constexpr int lookAgainMs = 1;

// The events among a wait's objects, watched for as long as the wait lasts.
class watchedEvents {
public:
    watchedEvents(int count, Win32SyncObject* const objects[], ZELT_namespace::eventWatcher& w)
        : watcher(w) {
        for (int i = 0; i < count; ++i) {
            auto* e = dynamic_cast<ZELT_namespace::event*>(objects[i]);
            if (!e) {
                everyObjectTells = false;
                continue;
            }
            e->addWatcher(&watcher);
            events.push_back(e);
        }
    }
    ~watchedEvents() {
        for (ZELT_namespace::event* e : events) {
            try {
                e->removeWatcher(&watcher);
            } catch (...) {
                // The event's lock failed: the event itself is broken, and so is its set.
            }
        }
    }
    watchedEvents(const watchedEvents&) = delete;
    watchedEvents& operator=(const watchedEvents&) = delete;

    bool allTell() const { return everyObjectTells; }

private:
    ZELT_namespace::eventWatcher& watcher;
    std::vector<ZELT_namespace::event*> events;
    bool everyObjectTells = true;
};

} // namespace

int WaitForSingleObject(Win32SyncObject* object, int timeoutMs) {
    try {
        return object->syncObjectTimedWait(timeoutMs) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

int WaitForMultipleObjects(int count, Win32SyncObject* const objects[], bool waitAll,
                           int timeoutMs) {
    typedef std::chrono::steady_clock clock;
    const bool forever = (timeoutMs == -1);
    if (!forever && timeoutMs <= 0)
        return 0;
    try {
        const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
        ZELT_namespace::eventWatcher watcher;
        const watchedEvents watched(count, objects, watcher);
        std::vector<bool> seen(count > 0 ? count : 0, false);
        int satisfied = 0;
        for (;;) {
            // Forgotten before the look: a set from now on ends the sleep below.
            watcher.forget();
            for (int i = 0; i < count; ++i) {
                if (seen[i] || !objects[i]->syncObjectTimedWait(0))
                    continue;
                seen[i] = true;
                if (!waitAll)
                    return i + 1;
                if (++satisfied == count)
                    return 1;
            }
            int sleepMs = -1;
            if (!forever) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
                if (left <= 0)
                    return 0;
                sleepMs = static_cast<int>(left);
            }
            if (!watched.allTell())
                sleepMs = forever ? lookAgainMs : std::min(sleepMs, lookAgainMs);
            watcher.waitUntilTold(sleepMs);
        }
    } catch (...) {
        return -1;
    }
}
