#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/kobj.h"
#include "platform/stdfds.h"

using namespace platform;

namespace {

// Runs in the death-test child: closes the three standard descriptors, mends them, and checks that a
// new kernel object gets none of them.
void closeAndMend()
{
    for (int fd = 0; fd <= 2; ++fd)
        close(fd);
    keepStandardDescriptorsOpen();
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1)
            _exit(10 + fd);
    Event e(true, false);
    if (!e.isOk() || e.fd() <= 2)
        _exit(20);
    keepStandardDescriptorsOpen();  // open descriptors are left alone
    if (fcntl(e.fd(), F_GETFD) == -1)
        _exit(21);
    _exit(0);
}

}  // namespace

TEST(StandardDescriptorsTest, ClosedOnesAreReopenedSoNoObjectGetsDescriptorZero)
{
    EXPECT_EXIT(closeAndMend(), ::testing::ExitedWithCode(0), "");
}
