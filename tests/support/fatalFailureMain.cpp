// The main function of every test binary: GoogleTest's, plus a listener that ends the running
// test at its first fatal failure on the test's own thread. Without it an ASSERT inside a helper
// function (a start that failed, a login refused) only leaves the helper, and the test goes on
// waiting for a server that never came, until the suite's time-out. Failures on other threads
// keep GoogleTest's own handling (recorded; the thread goes on), since an exception there would
// end the whole program. Runs on the main thread before any test.
#include <gtest/gtest.h>

#include <thread>

namespace {

class stopAtFatalFailure : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.fatally_failed() && std::this_thread::get_id() == testThread) {
            throw ::testing::AssertionException(result);
        }
    }

private:
    std::thread::id const testThread = std::this_thread::get_id();
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Appended after the result printer, so the failure is printed before the test stops.
    ::testing::UnitTest::GetInstance()->listeners().Append(new stopAtFatalFailure);
    return RUN_ALL_TESTS();
}
