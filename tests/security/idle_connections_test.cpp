// Connections that never log in: thousands of idle iSCSI connections (and some stalled inside a PDU
// header) do not keep a real initiator out, and each is closed 15 s after its accept; the service's
// threads and descriptors return to their level. The service starts with the soft descriptor limit a
// systemd service gets by default (1024) and must raise it to its hard limit itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>

#include "security_support.h"
#include "service_process.h"
#include "thread_count.h"

namespace vantrell::test {
namespace {

using namespace std::chrono_literals;

const char kTarget[] = "iqn.2003-06.test.vantrell:idle";

// Each idle connection holds three threads of the service (receiving, sending, its session's), so the
// sanitizer builds, which make threads far dearer, open fewer.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kIdle = 500;
#elif defined(__SANITIZE_THREAD__)
constexpr int kIdle = 300;
#else
constexpr int kIdle = 2000;
#endif
constexpr int kStalled = 50;
// Descriptors of one connection that has not logged in: its socket, the events of its three threads and
// of its session, two timers.
constexpr int kDescriptorsPerConnection = 9;

std::string limitsLine(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0)
            return line;
    return {};
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(IdleConnections, DoNotStopALoginAndAreClosedAfterTheLoginTimeOut)
{
    // The service gets the test's own hard limit; where that cannot hold them all, fewer connections
    // are opened (and the count is printed).
    const unsigned long long ownLimit = raiseOwnDescriptorLimit();
    const int idleCount = std::min<long long>(kIdle, (static_cast<long long>(ownLimit) - 1000) / kDescriptorsPerConnection - kStalled);
    ASSERT_GT(idleCount, 0) << "descriptor limit " << ownLimit;
    if (idleCount < kIdle)
        std::printf("descriptor limit %llu: %d idle connections instead of %d\n", ownLimit, idleCount, kIdle);

    TempFolder folder;
    ServiceProcess service(folder);
    ServiceOptions options;
    options.config = "[parameters]\nInterface = 127.0.0.1\n[plugins]\n"
                     "addplugin -module:\"Sundrel.so\" -symlink:\"RamDrive\" -type:\"RAM disk\"\n"
                     "[devices]\nadd RamDrive0 " + std::string(kTarget) + " -size:\"8\"\n";
    options.descriptorSoftLimit = 1024;
    options.descriptorHardLimit = ownLimit;
    ASSERT_TRUE(service.start(options)) << service.log();
    EXPECT_NE(service.log().find("Descriptor limit raised from 1024 to " + std::to_string(ownLimit) + "."),
              std::string::npos)
        << service.log();
    std::istringstream limits(limitsLine(service.pid()).substr(sizeof "Max open files" - 1));
    unsigned long long soft = 0, hard = 0;
    limits >> soft >> hard;
    EXPECT_EQ(soft, ownLimit);
    EXPECT_EQ(hard, ownLimit);

    const int threadsBefore = threadCount(service.pid());
    const int descriptorsBefore = descriptorCount(service.pid());
    std::vector<IdleConnection> idle = openIdleConnections(service.port(), idleCount);
    // 20 bytes of a 48-byte header: the service waits inside the header.
    std::vector<IdleConnection> stalled = openIdleConnections(service.port(), kStalled, std::string(20, '\x43'));
    ASSERT_EQ(idle.size(), size_t(idleCount));
    ASSERT_EQ(stalled.size(), size_t(kStalled));
    idle.insert(idle.end(), stalled.begin(), stalled.end());
    const int total = idleCount + kStalled;

    // Every connection is accepted and served (three threads each) before the real initiator comes.
    const auto acceptDeadline = std::chrono::steady_clock::now() + 60s;
    while (occurrences(service.log(), "Srv: Accepted connection from 127.0.0.1:") < size_t(total) &&
           std::chrono::steady_clock::now() < acceptDeadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(occurrences(service.log(), "Srv: Accepted connection from 127.0.0.1:"), size_t(total));
    EXPECT_GE(threadCount(service.pid()), 3 * total);
    EXPECT_GE(descriptorCount(service.pid()), descriptorsBefore + total);

    const std::string url = "iscsi://127.0.0.1:" + std::to_string(service.port()) + "/" + kTarget + "/0";
    Output inquiry = run("iscsi-inq " + shellWord(url));
    EXPECT_EQ(inquiry.status, 0) << inquiry.text;
    EXPECT_NE(inquiry.text.find("Vendor:"), std::string::npos) << inquiry.text;

    ASSERT_TRUE(waitAllClosed(idle, 90s)) << "idle connections still open";
    auto earliest = idle.front().closed - idle.front().connected, latest = earliest;
    for (const IdleConnection& c : idle) {
        EXPECT_GE(c.closed - c.connected, 14950ms);
        earliest = std::min(earliest, c.closed - c.connected);
        latest = std::max(latest, c.closed - c.connected);
    }
    std::printf("%d idle connections closed %.2f to %.2f s after their connect\n", total,
                std::chrono::duration<double>(earliest).count(), std::chrono::duration<double>(latest).count());
    closeAll(idle);
    EXPECT_TRUE(waitThreadsAtMost(threadsBefore, 30000, service.pid()))
        << threadCount(service.pid()) << " threads, " << threadsBefore << " before";
    const auto fdDeadline = std::chrono::steady_clock::now() + 30s;
    while (descriptorCount(service.pid()) > descriptorsBefore && std::chrono::steady_clock::now() < fdDeadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(descriptorCount(service.pid()), descriptorsBefore);
    const std::string log = service.log();
    EXPECT_EQ(occurrences(log, "*ERROR* Login time-out: the connection from 127.0.0.1:"), size_t(total));
    EXPECT_EQ(occurrences(log, "has not logged in within 15 second(s), closing it."), size_t(total));
    EXPECT_EQ(service.stop(), 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

}  // namespace
}  // namespace vantrell::test
