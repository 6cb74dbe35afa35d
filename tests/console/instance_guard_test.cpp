// The single-instance guard: one holder per name, a later copy's request reaches the holder's
// user-interface thread, and requests that are not the show request, or come from another user,
// are dropped.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "console/app/instanceguard.h"
#include "gui_test_main.h"
#include "platform/namedmutex.h"

namespace vantrell::test {
namespace {

std::string UniqueName()
{
    return "vantrell-test-guard." + std::to_string(getpid()) + "." + std::to_string(std::random_device{}());
}

// Connects to the guard and sends text as a request.
bool SendRaw(const std::string& name, const std::string& text)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address),
                        socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
                send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    close(fd);
    return sent;
}

TEST(InstanceGuardTest, NamesHoldTheUserIdAndDiffer)
{
    std::string uid = ".uid" + std::to_string(geteuid());
    EXPECT_NE(RunningMarkName().find("{EDC6DE97-43DF-489B-A965-726AC53FF497}"), std::string::npos);
    EXPECT_NE(InstanceGuardName().find("{1D8026C4-22F3-4C3C-826A-6778174347FC}"), std::string::npos);
    EXPECT_NE(RunningMarkName().find(uid), std::string::npos);
    EXPECT_NE(InstanceGuardName().find(uid), std::string::npos);
}

TEST(InstanceGuardTest, SecondHolderIsRefusedUntilTheFirstReleases)
{
    std::string name = UniqueName();
    CInstanceGuard first, second;
    ASSERT_EQ(first.Create(name), 0);
    EXPECT_EQ(second.Create(name), platform::kErrorAlreadyExists);
    first.Release();
    EXPECT_EQ(second.Create(name), 0);
}

TEST(InstanceGuardTest, ShowRequestReachesTheHolderAndOthersAreDropped)
{
    std::string name = UniqueName();
    CInstanceGuard guard;
    ASSERT_EQ(guard.Create(name), 0);
    int shown = 0;
    // A request queued before serving starts is served too.
    ASSERT_TRUE(CInstanceGuard::AskToShow(name));
    ASSERT_TRUE(guard.Serve([&] { ++shown; }));
    ASSERT_TRUE(pumpUntil([&] { return shown == 1; }));

    ASSERT_TRUE(SendRaw(name, "32781\n"));
    ASSERT_TRUE(SendRaw(name, "32782\nmore"));
    ASSERT_TRUE(SendRaw(name, ""));
    ASSERT_TRUE(CInstanceGuard::AskToShow(name));
    ASSERT_TRUE(pumpUntil([&] { return shown == 2; }));
    pumpEvents();
    EXPECT_EQ(shown, 2);
}

TEST(InstanceGuardTest, AskingWithoutAHolderFails)
{
    EXPECT_FALSE(CInstanceGuard::AskToShow(UniqueName()));
}

TEST(InstanceGuardTest, RequestFromAnotherUserIsDropped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to send from another user id";
    std::string name = UniqueName();
    CInstanceGuard guard;
    ASSERT_EQ(guard.Create(name), 0);
    int shown = 0;
    ASSERT_TRUE(guard.Serve([&] { ++shown; }));
    const std::string request = CInstanceGuard::kShowRequest;  // nothing is allocated after fork
    pid_t child = fork();
    if (child == 0) {
        // Another user: the guard sees its uid and drops the request. AskToShow itself refuses a
        // holder of another user, so the raw request is sent.
        if (setuid(65534) != 0)
            _exit(2);
        _exit(SendRaw(name, request) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Then a request of this user: served, and the other one was not.
    ASSERT_TRUE(CInstanceGuard::AskToShow(name));
    ASSERT_TRUE(pumpUntil([&] { return shown >= 1; }));
    pumpEvents();
    EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace vantrell::test
