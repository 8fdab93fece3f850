// Tests of the console log element: which descriptor each type goes to, and write failures.
#include "foundation/consoleLogger_element.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/consoleCapture.h"

using ZELT_logger::message;

// Passes one message of each of four types through a console element while a capture holds the
// process's output, then compares the captured text with what logLine renders for the same message
// objects. The second test breaks descriptor 1 inside the capture and expects an exception for
// output but a normal line for errors. Both release the capture before reading its text.
TEST(consoleLogger_element, errorLinesGoToStandardErrorOthersToStandardOutput) {
    ZELT_logger::consoleLogger_element console("kx_rado2");
    const message info = message::makeInfo("i");
    const message error = message::makeError("e");
    const message warning = message::makeWarning("w");
    const message debug = message::makeDebug("d");
    consoleCapture capture;
    console.log(info);
    console.log(error);
    console.log(warning);
    console.log(debug);
    capture.release();
    // Whole-text equality also fixes the order and shows that the error line did not reach
    // standard output as well.
    EXPECT_EQ(ZELT_logger::logLine(info).hideAsString() +
                  ZELT_logger::logLine(warning).hideAsString() +
                  ZELT_logger::logLine(debug).hideAsString(),
              capture.out());
    EXPECT_EQ(ZELT_logger::logLine(error).hideAsString(), capture.err());
}

TEST(consoleLogger_element, failedWriteThrowsTheConsoleText) {
    ZELT_logger::consoleLogger_element console("kx_rado2");
    // Declared outside the block because it is compared after the capture is gone; it stays empty,
    // and the test fails, if nothing is thrown.
    std::string failure;
    {
        consoleCapture capture;
        const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_NE(-1, readOnly);
        dup2(readOnly, 1); // writing to a read-only descriptor fails
        // Descriptor 1 is now a duplicate of its own, so closing the first one leaves the broken
        // output in place.
        close(readOnly);
        try {
            console.log(message::makeInfo("lost"));
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        console.log(message::makeError("still fine")); // standard error still works
        capture.release();
        EXPECT_NE(std::string::npos, capture.err().find("still fine"));
    }
    EXPECT_EQ("virtual void ZELT_logger::consoleLogger_element::log(const ZELT_logger::message&)"
              " Error writing to console",
              failure);
}
