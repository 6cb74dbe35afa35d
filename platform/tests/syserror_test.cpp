/*
 * Pins down how errno values become Windows error numbers and how those numbers become message
 * texts. The same errno may map differently for files and for sockets, so windowsError and
 * socketError are checked side by side. errnoCode carries an errno value that has no Windows
 * number of its own, and formatSystemError must accept both kinds.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/syserror.h"

using namespace platform;

TEST(SystemErrorTest, ErrnoValuesMapToTheSystemsNumbers)
{
    EXPECT_EQ(windowsError(ENOENT), 2);
    EXPECT_EQ(windowsError(EINVAL), 87);
    EXPECT_EQ(socketError(EADDRINUSE), 10048);
    EXPECT_EQ(socketError(EINTR), 10004);
    EXPECT_EQ(socketError(EPIPE), 10058);
    // An errno with no socket number of its own falls back to the general one.
    EXPECT_EQ(socketError(ENOENT), 2);
}

TEST(SystemErrorTest, TextsEndWithTheCode)
{
    EXPECT_EQ(formatSystemError(10048),
              "Only one usage of each socket address (protocol/network address/port) is normally permitted. (code: 10048)");
    EXPECT_EQ(formatSystemError(2), "The system cannot find the file specified. (code: 2)");
    EXPECT_EQ(formatSystemError(123456), "An unknown system error occurred (code: 123456).");
    // The text is that of the errno value, and the code printed is the plain errno, 15 on Linux.
    EXPECT_EQ(formatSystemError(errnoCode(ENOTBLK)), "Block device required. (code: 15)");
}

TEST(SystemErrorTest, TheTablesCoverTheNumbersTheServiceReports)
{
    // EINVAL shows the split: 87 from a file call, 10022 from a socket call. Rows with errnoCode
    // have no file number, so windowsError wraps the errno instead.
    struct Case {
        int errnoValue;
        int file;    // of a file or general call
        int socket;  // of a socket call
    } cases[] = {
        {ENOENT, 2, 2},           {EACCES, 5, 10013},        {EBADF, 6, 10009},
        {ENOMEM, 8, 8},           {EEXIST, 183, 183},        {EINVAL, 87, 10022},
        {ENOSPC, 112, 112},       {EINTR, 995, 10004},       {EAGAIN, 170, 10035},
        {ECONNRESET, errnoCode(ECONNRESET), 10054},          {ESHUTDOWN, errnoCode(ESHUTDOWN), 10058},
        {ECONNREFUSED, errnoCode(ECONNREFUSED), 10061},      {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsError(c.errnoValue), c.file) << c.errnoValue;
        EXPECT_EQ(socketError(c.errnoValue), c.socket) << c.errnoValue;
    }
}

TEST(SystemErrorTest, EveryWindowsNumberInTheServicesTextsHasItsOwnText)
{
    for (int code : {2, 87, 126, 127, 1066, 10004, 10035, 10058}) {
        std::string text = formatSystemError(code);
        EXPECT_EQ(text.find("An unknown system error"), std::string::npos) << code;
        EXPECT_EQ(text.find('\r'), std::string::npos) << code;
        std::string tail = " (code: " + std::to_string(code) + ")";
        // Must hold before the substr below, whose start would otherwise wrap round.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        EXPECT_NE(text[text.size() - tail.size() - 1], ' ') << code;
    }
}

TEST(SystemErrorTest, AnErrnoValueWithoutAnyTextIsUnknown)
{
    EXPECT_EQ(formatSystemError(errnoCode(4000)), "An unknown system error occurred (code: 4000).");
    EXPECT_EQ(formatSystemError(-5), "An unknown system error occurred (code: -5).");
}
