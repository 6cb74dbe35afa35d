/*
 * Checks that formatSystemError gives Windows message texts with the decimal code, after errno
 * values are mapped to Windows numbers: ENOENT to 2, EADDRINUSE to 10048. A number without a text,
 * such as 99999, gets a generic sentence.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "syserror.h"

TEST(FormatSystemErrorTest, GivesTheSystemsTextOfAnErrnoValueAsAWindowsNumber)
{
    EXPECT_STREQ(formatSystemError(systemErrorFromErrno(ENOENT)).text(),
                 "The system cannot find the file specified. (code: 2)");
    EXPECT_STREQ(formatSystemError(socketErrorFromErrno(EADDRINUSE)).text(),
                 "Only one usage of each socket address (protocol/network address/port) is normally permitted. (code: 10048)");
    EXPECT_STREQ(formatSystemError(127).text(), "The specified procedure could not be found. (code: 127)");
    EXPECT_STREQ(formatSystemError(99999).text(), "An unknown system error occurred (code: 99999).");
}
