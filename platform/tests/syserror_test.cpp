#include <gtest/gtest.h>

#include <cerrno>

#include "platform/syserror.h"

using namespace platform;

TEST(SystemErrorTest, ErrnoValuesMapToTheSystemsNumbers)
{
    EXPECT_EQ(windowsError(ENOENT), 2);
    EXPECT_EQ(windowsError(EINVAL), 87);
    EXPECT_EQ(socketError(EADDRINUSE), 10048);
    EXPECT_EQ(socketError(EINTR), 10004);
    EXPECT_EQ(socketError(EPIPE), 10058);
    EXPECT_EQ(socketError(ENOENT), 2);
}

TEST(SystemErrorTest, TextsEndWithTheCode)
{
    EXPECT_EQ(formatSystemError(10048),
              "Only one usage of each socket address (protocol/network address/port) is normally permitted. (code: 10048)");
    EXPECT_EQ(formatSystemError(2), "The system cannot find the file specified. (code: 2)");
    EXPECT_EQ(formatSystemError(123456), "An unknown system error occurred (code: 123456).");
    EXPECT_EQ(formatSystemError(errnoCode(ENOTBLK)), "Block device required. (code: 15)");
}
