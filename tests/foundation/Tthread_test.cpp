// Tests of the thread wrapper: start, join, restart, destruction of a running object, the
// signal mask of started threads.
#include "foundation/threading.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace {

// A body that counts its runs and waits at a gate until the test opens it.
class gatedBody : public Tthread<vthread_stub> {
public:
    gatedBody() : gate(true), started(true) {}
    ~gatedBody() override {
        if (running())
            join();
    }
    int operator()() override {
        ++runs;
        SetEvent(started);
        gate.wait();
        return 7;
    }

    ZELT_namespace::event gate;
    ZELT_namespace::event started;
    std::atomic<int> runs{0};
};

std::atomic<int> plainFunctionRuns{0};
unsigned int plainFunction() {
    ++plainFunctionRuns;
    return 3;
}

std::string startError(gatedBody& body) {
    try {
        body.start();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace

TEST(Tthread, secondStartThrowsAndFirstThreadGoesOn) {
    gatedBody body;
    body.start();
    ASSERT_EQ(1, WaitForSingleObject(body.started, 5000));
    EXPECT_EQ("thread::start() - Already exists", startError(body));
    SetEvent(body.gate);
    body.join();
    EXPECT_EQ(1, body.runs.load());
    EXPECT_FALSE(body.running());
}

TEST(Tthread, bodyThatEndedStillCountsAsRunningUntilJoined) {
    gatedBody body;
    SetEvent(body.gate);
    body.start();
    ASSERT_EQ(1, WaitForSingleObject(body.started, 5000));
    usleep(20000); // the body has returned by now; the flag must not care
    EXPECT_TRUE(body.running());
    EXPECT_EQ("thread::start() - Already exists", startError(body));
    body.join();
    EXPECT_FALSE(body.running());
}

TEST(Tthread, startJoinStartRunsTheBodyTwice) {
    gatedBody body;
    SetEvent(body.gate); // manual reset: both runs pass
    body.start();
    body.join();
    body.start();
    body.join();
    EXPECT_EQ(2, body.runs.load());
}

TEST(Tthread, destroyingAStartedObjectWaitsForItsBody) {
    // A plain body: Tthread itself joins before the body part is destroyed.
    struct slowBody {
        explicit slowBody(std::atomic<bool>* f) : flag(f) {}
        int operator()() {
            usleep(50000);
            *flag = true;
            return 0;
        }
        std::atomic<bool>* flag;
    };
    std::atomic<bool> finished{false};
    {
        Tthread<slowBody> thread(&finished);
        thread.start();
    }
    EXPECT_TRUE(finished.load());
}

TEST(Tthread, derivedBodyThatJoinsInItsDestructorIsWaitedFor) {
    // A body derived from Tthread<vthread_stub> is gone before the base destructors run, so it
    // joins in its own destructor.
    std::atomic<bool> finished{false};
    struct slowBody : Tthread<vthread_stub> {
        explicit slowBody(std::atomic<bool>& f) : flag(f) {}
        ~slowBody() override {
            if (running())
                join();
        }
        int operator()() override {
            usleep(50000);
            flag = true;
            return 0;
        }
        std::atomic<bool>& flag;
    };
    {
        slowBody body(finished);
        body.start();
    }
    EXPECT_TRUE(finished.load());
}

TEST(Tthread, runsAPlainFunction) {
    plainFunctionRuns = 0;
    Tthread<pointer_to_thread_function> thread(&plainFunction);
    thread.start();
    thread.join();
    EXPECT_EQ(1, plainFunctionRuns.load());
}

TEST(Tthread, startedThreadBlocksTheProcessSignalsOnly) {
    struct maskBody : Tthread<vthread_stub> {
        int operator()() override {
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            return 0;
        }
        sigset_t mask;
    } body;
    body.start();
    body.join();
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
        EXPECT_EQ(1, sigismember(&body.mask, sig)) << "signal " << sig;
    for (int sig : {SIGALRM, SIGTSTP})
        EXPECT_EQ(0, sigismember(&body.mask, sig)) << sig;
}

TEST(Tthread, signalSentToAStartedThreadStaysPending) {
    // Were SIGUSR1 not blocked in the thread, its default action would end the test program.
    struct pendingBody : Tthread<vthread_stub> {
        pendingBody() : ready(true), sent(true) {}
        int operator()() override {
            ready.set(); // the mask is in place once the body runs
            sent.wait();
            sigset_t pending;
            sigpending(&pending);
            wasPending = sigismember(&pending, SIGUSR1) == 1;
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            int sig = 0;
            sigwait(&usr1, &sig); // takes it, so nothing is left pending
            return 0;
        }
        ZELT_namespace::event ready;
        ZELT_namespace::event sent;
        bool wasPending = false;
    } body;
    body.start();
    ASSERT_EQ(1, WaitForSingleObject(body.ready, 5000));
    pthread_t handle = body;
    ASSERT_EQ(0, pthread_kill(handle, SIGUSR1));
    SetEvent(body.sent);
    body.join();
    EXPECT_TRUE(body.wasPending);
}
