// What steps a runnable on a network thread: its own sockets (and not another's), its own
// time-out (never earlier than asked), a wake-up from another thread (also one during its step),
// a descriptor closed and opened again under the same number, a descriptor epoll cannot watch,
// a socket handed from one runnable to the next on the same thread, and a socket watched for its
// peer's close only (also after another runnable took it over).
#include "service/runner/threadedRunner.h"

#include "service/runner/runnerTestKit.h"
#include "support/loopbackSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace runnerTest;

// A connected pair of non-blocking stream sockets, closed at the end.
struct socketPair {
    int fds[2] = {-1, -1};
    socketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~socketPair() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void poke() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    void drain() {
        char buffer[64];
        while (read(fds[0], buffer, sizeof buffer) > 0) {
        }
    }
};

runnable::timeSliceResult readable(int fd, long seconds = 30) {
    return waitUntilReadable(fd, seconds);
}

TEST(threadedRunnerWait, aReadySocketStepsOnlyTheRunnableWaitingOnIt) {
    socketPair a;
    socketPair b;
    auto onA = std::make_shared<probe_t>();
    auto onB = std::make_shared<probe_t>();
    startedRunner t;
    ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(onA, [&a](int) {
        a.drain();
        return readable(a.fds[0]);
    })));
    ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(onB, [&b](int) {
        b.drain();
        return readable(b.fds[0]);
    })));
    ASSERT_TRUE(eventually([&] { return onA->calls == 1 && onB->calls == 1; }));
    for (int i = 0; i < 5; ++i) {
        a.poke();
        ASSERT_TRUE(eventually([&] { return onA->calls == 2 + i; }));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(onB->calls, 1) << "the other socket stayed quiet";
    b.poke();
    EXPECT_TRUE(eventually([&] { return onB->calls == 2; }));
}

TEST(threadedRunnerWait, eachTimeOutStepsItsOwnRunnableNeverEarlier) {
    auto quick = std::make_shared<probe_t>();
    auto slow = std::make_shared<probe_t>();
    std::atomic<long long> firstStep{0};
    std::atomic<long long> secondStep{0};
    auto nowUs = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    startedRunner t;
    ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(slow, [](int) {
        return waitFor({30, 0});
    })));
    ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(quick, [&](int call) {
        (call == 1 ? firstStep : secondStep) = nowUs();
        return waitFor({0, 50000});
    })));
    ASSERT_TRUE(eventually([&] { return quick->calls >= 5; }, 3s));
    EXPECT_GE(secondStep - firstStep, 50000) << "a 50 ms time-out ends no earlier";
    EXPECT_EQ(slow->calls, 1) << "the 30 s one is not stepped by the others' time-outs";
}

TEST(threadedRunnerWait, aWakeUpDuringTheStepStepsAgain) {
    auto probe = std::make_shared<probe_t>();
    startedRunner t;
    runnable* self = nullptr;
    self = new fakeRunnable(probe, [&self](int call) {
        if (call == 1) {
            self->wakeUp(); // as a stream write landing while the listener looks at its ring
        }
        return runnable::timeSliceResult();
    });
    ASSERT_TRUE(t.runner->addRunnable(self));
    EXPECT_TRUE(eventually([&] { return probe->calls == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probe->calls, 2);
}

// The runnable closes its socket and makes a new one that gets the same number: the new socket
// is watched, though the number was watched before.
TEST(threadedRunnerWait, aSocketOpenedAgainUnderTheSameNumberIsWatched) {
    auto probe = std::make_shared<probe_t>();
    auto first = std::make_unique<socketPair>();
    auto second = std::make_unique<socketPair>();
    const int number = first->fds[0];
    std::atomic<bool> reopened{false};
    startedRunner t;
    ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(probe, [&](int call) {
        if (call == 2) {
            // the same number, now naming the second pair's socket
            close(first->fds[0]);
            first->fds[0] = -1;
            EXPECT_EQ(dup2(second->fds[0], number), number);
            reopened = true;
        }
        char buffer[8];
        while (read(number, buffer, sizeof buffer) > 0) {
        }
        return readable(number);
    })));
    ASSERT_TRUE(eventually([&] { return probe->calls == 1; }));
    first->poke();
    ASSERT_TRUE(eventually([&] { return reopened.load(); }));
    second->poke();
    EXPECT_TRUE(eventually([&] { return probe->calls == 3; }));
    t.runner->stop(true);
    t.runner->join();
    close(number);
}

// A regular file cannot be watched by epoll; poll reports it ready at once, and so the runner
// steps such a waiter again at once.
TEST(threadedRunnerWait, aDescriptorEpollCannotWatchIsSteppedAgainAtOnce) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    auto probe = std::make_shared<probe_t>();
    startedRunner t;
    ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(probe, [fd](int) { return readable(fd); })));
    EXPECT_TRUE(eventually([&] { return probe->calls >= 10; }, 2s));
    t.runner->stop(true);
    t.runner->join();
    std::fclose(file);
}

// The first runnable hands its socket to the next one on the same runner and finishes: the
// next one is stepped when the socket becomes readable.
TEST(threadedRunnerWait, aSocketHandedToTheNextRunnableOnTheSameThreadStepsThatOne) {
    socketPair pair;
    auto giver = std::make_shared<probe_t>();
    auto taker = std::make_shared<probe_t>();
    startedRunner t;
    threadedRunner* runner = t.runner.get();
    ASSERT_TRUE(runner->addRunnable(new fakeRunnable(giver, [&](int call) {
        if (call == 1) {
            return readable(pair.fds[0]);
        }
        pair.drain();
        EXPECT_TRUE(runner->addRunnable(new fakeRunnable(taker, [&](int) {
            pair.drain();
            return readable(pair.fds[0]);
        })));
        return finished();
    })));
    ASSERT_TRUE(eventually([&] { return giver->calls == 1; }));
    pair.poke();
    ASSERT_TRUE(eventually([&] { return giver->deleted && taker->calls == 1; }));
    pair.poke();
    EXPECT_TRUE(eventually([&] { return taker->calls == 2; }));
}

// A socket watched for its peer's close: data the peer sends does not step the runnable; the
// peer's close (a plain close, or a reset) steps it at once and marks it, also when its time-outs
// stepped it meanwhile and each asked for the same watch again. A socket it waits on until
// readable steps it at the close too, but does not mark it.
TEST(threadedRunnerWait, aSocketWatchedForItsPeersCloseStepsAndMarksTheRunnableOnlyAtTheClose) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        kxtest::connectedPair tcp; // a reset needs TCP
        kxtest::connectedPair ticking;
        socketPair other;
        auto watcher = std::make_shared<probe_t>();
        auto ticker = std::make_shared<probe_t>();
        auto reader = std::make_shared<probe_t>();
        std::atomic<bool> watcherMarked{false};
        std::atomic<bool> tickerMarked{false};
        std::atomic<bool> readerMarked{false};
        runnable* watching = nullptr;
        runnable* tickingOne = nullptr;
        runnable* reading = nullptr;
        startedRunner t;
        watching = new fakeRunnable(watcher, [&](int) {
            watcherMarked = watching->peerCloseSeen();
            runnable::timeSliceResult r = waitFor({30, 0});
            r.closeWatch = tcp.server;
            return r;
        });
        tickingOne = new fakeRunnable(ticker, [&](int) {
            tickerMarked = tickingOne->peerCloseSeen();
            runnable::timeSliceResult r = waitFor({0, 20000});
            r.closeWatch = ticking.server;
            return r;
        });
        reading = new fakeRunnable(reader, [&](int) {
            readerMarked = reading->peerCloseSeen();
            other.drain();
            return readable(other.fds[0]);
        });
        ASSERT_TRUE(t.runner->addRunnable(watching));
        ASSERT_TRUE(t.runner->addRunnable(tickingOne));
        ASSERT_TRUE(t.runner->addRunnable(reading));
        ASSERT_TRUE(eventually(
            [&] { return watcher->calls == 1 && reader->calls == 1 && ticker->calls >= 5; }));
        ASSERT_EQ(write(tcp.client, "data", 4), 4);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(watcher->calls, 1) << "the peer's data does not step it";
        for (kxtest::connectedPair* pair : {&tcp, &ticking}) {
            if (reset) {
                const linger now{1, 0};
                setsockopt(pair->client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            kxtest::closeIfOpen(pair->client);
        }
        close(other.fds[1]);
        other.fds[1] = -1;
        EXPECT_TRUE(eventually(
            [&] { return watcherMarked.load() && tickerMarked.load() && reader->calls >= 2; }));
        EXPECT_FALSE(readerMarked.load());
        t.runner->stop(true);
        t.runner->join();
    }
}

// A runnable whose close watch another runnable of its thread took over (the descriptor waited
// on until readable), and dropped again when it finished, has it armed again at its next step:
// the peer's close still steps and marks it.
TEST(threadedRunnerWait, aCloseWatchTakenOverAndDroppedIsArmedAgainForItsFirstRunnable) {
    kxtest::connectedPair tcp;
    auto watcher = std::make_shared<probe_t>();
    auto borrower = std::make_shared<probe_t>();
    std::atomic<bool> watcherMarked{false};
    runnable* watching = nullptr;
    startedRunner t;
    watching = new fakeRunnable(watcher, [&](int) {
        watcherMarked = watching->peerCloseSeen();
        runnable::timeSliceResult r = waitFor({0, 20000}); // stepped again and again
        r.closeWatch = tcp.server;
        return r;
    });
    ASSERT_TRUE(t.runner->addRunnable(watching));
    ASSERT_TRUE(eventually([&] { return watcher->calls >= 3; }));
    ASSERT_TRUE(t.runner->addRunnable(new fakeRunnable(borrower, [&](int call) {
        if (call == 1) {
            return readable(tcp.server);
        }
        char buffer[16];
        EXPECT_GT(read(tcp.server, buffer, sizeof buffer), 0);
        return finished(); // its descriptors leave the wait set
    })));
    ASSERT_TRUE(eventually([&] { return borrower->calls == 1; }));
    ASSERT_EQ(write(tcp.client, "data", 4), 4);
    ASSERT_TRUE(eventually([&] { return borrower->deleted.load(); }));
    const int before = watcher->calls;
    ASSERT_TRUE(eventually([&] { return watcher->calls >= before + 2; }));
    kxtest::closeIfOpen(tcp.client);
    EXPECT_TRUE(eventually([&] { return watcherMarked.load(); }));
    t.runner->stop(true);
    t.runner->join();
}

} // namespace
