/*
 * Checks the platform logging layer. With no log function registered, logging_impl prefixes the
 * level name in brackets, writes INFO and DEBUG to stdout and WARNING and ERROR to stderr, and
 * filters messages by the level set with setLogLevel. Once a function is registered, here through
 * LogCapture, it receives every record whatever the threshold, and registering nullptr brings the
 * console writer back. The threshold is process-wide state, so tests that change it set it back to
 * DEBUG afterwards.
 */
#include <string>

#include <gtest/gtest.h>

#include "framework/platform/logging.h"
#include "support/LogCapture.h"

using namespace tpx::platform;

namespace {

// One console case: the message level, the threshold set before logging, and the exact text
// expected on stdout and on stderr.
struct ConsoleCase {
    int level;
    int threshold;
    std::string expectOut;
    std::string expectErr;
};

class ConsoleWriter : public ::testing::TestWithParam<ConsoleCase> {
protected:
    // The threshold is process-wide, so each case restores DEBUG for the tests that follow.
    void TearDown() override { setLogLevel(DEBUG); }
};

TEST_P(ConsoleWriter, ChoosesStreamNameAndThreshold) {
    const auto& c = GetParam();
    // nullptr removes any installed log function, so output reaches the console writer that the
    // captures observe.
    register_log_function(nullptr);
    setLogLevel(static_cast<LogLevel>(c.threshold));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logging_impl(static_cast<LogLevel>(c.level), "value %d", 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expectOut);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expectErr);
}

INSTANTIATE_TEST_SUITE_P(Levels, ConsoleWriter,
                         ::testing::Values(ConsoleCase{ERROR, DEBUG, "", "[ERROR] value 42\n"},
                                           ConsoleCase{WARNING, DEBUG, "", "[WARNING] value 42\n"},
                                           ConsoleCase{INFO, DEBUG, "[INFO] value 42\n", ""},
                                           ConsoleCase{DEBUG, DEBUG, "[DEBUG] value 42\n", ""},
                                           // An unknown level prints with an empty name on stdout.
                                           ConsoleCase{7, 7, "[] value 42\n", ""}, ConsoleCase{7, DEBUG, "", ""},
                                           ConsoleCase{INFO, WARNING, "", ""}, ConsoleCase{DEBUG, WARNING, "", ""},
                                           ConsoleCase{WARNING, WARNING, "", "[WARNING] value 42\n"},
                                           ConsoleCase{WARNING, ERROR, "", ""}));

TEST(ConsoleWriterTest, CutsLongMessagesTo1023Characters) {
    register_log_function(nullptr);
    const std::string longText(2000, 'x');
    testing::internal::CaptureStdout();
    logging_impl(INFO, "%s", longText.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    // A 2000-character message comes out as 1023 characters; the level prefix and the newline fall
    // outside that limit.
    EXPECT_EQ(out, "[INFO] " + std::string(1023, 'x') + "\n");
}

TEST(LogFunctionTest, InstalledFunctionReceivesEveryLevelWhateverTheThreshold) {
    // Threshold ERROR would hide DEBUG and INFO on the console, yet the installed function still
    // receives them, including the unknown level 9.
    setLogLevel(ERROR);
    {
        LogCapture capture;
        logging_impl(DEBUG, "debug %s", "message");
        logging_impl(INFO, "info");
        logging_impl(static_cast<LogLevel>(9), "odd level");
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].level, DEBUG);
        EXPECT_EQ(records[0].text, "debug message");
        EXPECT_EQ(records[2].level, 9);
    }
    setLogLevel(DEBUG);
}

TEST(LogFunctionTest, NullRestoresConsoleWriter) {
    {
        LogCapture capture;
        testing::internal::CaptureStdout();
        logging_impl(INFO, "to the capture");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }  // LogCapture registers nullptr on destruction
    testing::internal::CaptureStdout();
    logging_impl(INFO, "to the console");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] to the console\n");
}

}  // namespace
