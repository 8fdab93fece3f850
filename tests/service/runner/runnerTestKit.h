// Helpers of the network-thread tests: fake runnables whose steps are functions of their call
// count, a probe that outlives them, waits for a condition, and a started runner.
#pragma once

#include "service/runner/threadedRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace runnerTest {

using namespace std::chrono_literals;

// What a fake runnable did; outlives the runnable, which its runner deletes.
struct probe_t {
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
};

// A runnable whose every step is a given function of its call count.
class fakeRunnable : public runnable {
public:
    using step_t = std::function<timeSliceResult(int call)>;
    fakeRunnable(std::shared_ptr<probe_t> p, step_t s) : probe(std::move(p)), step(std::move(s)) {}
    ~fakeRunnable() override { probe->deleted = true; }
    timeSliceResult timeSlice() override { return step(++probe->calls); }
    uniString::utf8 name() const override { return "fakeRunnable"; }

private:
    std::shared_ptr<probe_t> probe;
    step_t step;
};

inline runnable::timeSliceResult waitFor(timeval t) {
    runnable::timeSliceResult r;
    r.timeout = t;
    return r;
}

inline runnable::timeSliceResult finished() {
    runnable::timeSliceResult r;
    r.done = true;
    return r;
}

// A runnable that waits without limit and without sockets: only a wake-up steps it again.
inline fakeRunnable* idle(std::shared_ptr<probe_t> p) {
    return new fakeRunnable(std::move(p), [](int) { return runnable::timeSliceResult(); });
}

template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A started runner that is stopped, joined and deleted at the end of the test.
struct startedRunner {
    std::unique_ptr<threadedRunner> runner{new threadedRunner()};
    startedRunner() { runner->start(); }
    ~startedRunner() {
        runner->stop(true);
        runner->join();
    }
};

} // namespace runnerTest
