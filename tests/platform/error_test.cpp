/*
 * Pins down the text errors are reported with: exceptionText puts type and origin before the
 * message, and SystemError joins the operation to the system's own text.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ExceptionText, NamesTypeOriginAndMessage) {
    // The error must be constructed on the very next line, or the expected origin no longer
    // matches.
    unsigned const line = __LINE__ + 1;
    platform::Error const error("cannot get cwd: No such file or directory");
    EXPECT_EQ(platform::exceptionText(error),
              "platform::Error@tests/platform/error_test.cpp(" + std::to_string(line) +
                  "): cannot get cwd: No such file or directory");
}

TEST(ExceptionText, SystemErrorJoinsOperationAndSystemText) {
    platform::SystemError const error("Unable to bind socket", EADDRINUSE);
    EXPECT_STREQ(error.what(), "Unable to bind socket: Address already in use");
    EXPECT_EQ(error.errorNumber(), EADDRINUSE);
    // With an empty operation the colon goes too.
    EXPECT_STREQ(platform::SystemError("", ENOENT).what(), "No such file or directory");
}

TEST(ExceptionText, ForeignExceptionsHaveNoOriginAndEmptyMessageNoColon) {
    EXPECT_EQ(platform::exceptionText(std::runtime_error("boom")), "std::runtime_error: boom");
    EXPECT_EQ(platform::exceptionText(std::runtime_error("")), "std::runtime_error");
}

}  // namespace
