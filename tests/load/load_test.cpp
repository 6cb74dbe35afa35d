// Load on 127.0.0.1: 32 sessions of the load generator, reads and writes on RAM disks and image-file disks at
// once for a bounded time, every read checked, while other initiators log in and out (normal and discovery
// sessions). Afterwards no connection, session or engine thread is left and the data is as written.
//
// The load generator names its sessions' initiators by their index, and a target admits one session per
// initiator name, so each generator run has a disk of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "load_support.h"
#include "log.h"

namespace vantrell::load {
namespace {

using test::Initiator;
using test::InProcessTarget;

constexpr const char* kRegion = "8388608";   // bytes of each disk the load covers
// Bytes the heap may stay above its level after the load. The sanitizers count live blocks exactly; malloc
// counts the blocks its per-thread caches hold as in use too (about 0.25 MiB here).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kHeapSlack = 64 * 1024;
#else
constexpr uint64_t kHeapSlack = 1024 * 1024;
#endif
constexpr const char* kTag = "4711";

class Load : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("VANTRELL_TEST_LOGLEVEL"))
            setLogLevel(0);     // only the lines written whatever the level
        ASSERT_TRUE(target.loadSundrel()) << target.error();
        ASSERT_TRUE(loadPellmar(target, dir.path("pellmar")));
        for (int i = 0; i < 2; ++i) {
            const std::string ram = target.addRamDisk("RamDrive" + std::to_string(i), 16, {{"clustered", "yes"}});
            ASSERT_FALSE(ram.empty()) << target.error();
            ramTargets.push_back(ram);
            const std::string file = dir.path("disk" + std::to_string(i) + ".img");
            std::string error;
            ASSERT_TRUE(makeImage(file, "16M", error)) << error;
            const std::string image = addImageDisk(target, "Pellmar" + std::to_string(i), file);
            ASSERT_FALSE(image.empty());
            imageTargets.push_back(image);
        }
        ASSERT_TRUE(target.start()) << target.error();
    }
    void TearDown() override { EXPECT_TRUE(target.stop()) << "connections or sessions outlived the stop"; }

    TempFolder dir;
    InProcessTarget target;
    std::vector<std::string> ramTargets, imageTargets;
};

void expectClean(const LoadResult& r, const std::string& what)
{
    EXPECT_EQ(r.exitCode, 0) << what << ": " << r.output;
    EXPECT_GT(r.ops, 0u) << what << ": " << r.output;
    EXPECT_EQ(r.errors, 0u) << what << ": " << r.output;
    EXPECT_EQ(r.mismatches, 0u) << what << ": " << r.output;
}

TEST_F(Load, ThirtyTwoSessionsOfVerifiedReadsAndWritesWhileOthersLogInAndOut)
{
    const int threadsBefore = threadCount();
    const uint16_t port = target.port();

    const std::vector<std::string> all = {ramTargets[0], ramTargets[1], imageTargets[0], imageTargets[1]};
    // Every block of the region carries its address and the tag before the load starts.
    for (const std::string& name : all)
        expectClean(runLoad(port, name, {"--fill", "--tag", kTag, "--region", kRegion, "--bs", "65536",
                                         "--qd", "8", "--sessions", "4", "--seconds", "60"}),
                    "fill " + name);
    ASSERT_FALSE(HasFailure());
    // The level the heap comes back to: every disk has served sessions already.
    ASSERT_TRUE(waitIdle(target));
    const uint64_t heapBefore = heapInUse();

    // Writers rewrite blocks with the same contents (read back below); readers check every block they get:
    // a torn, misplaced or stale block is a mismatch.
    std::vector<LoadResult> results(4);
    const std::vector<std::vector<std::string>> loads = {
        {"--op", "write", "--pattern", "rand"}, {"--op", "read", "--pattern", "rand"},
        {"--op", "write", "--pattern", "seq"}, {"--op", "read", "--pattern", "rand"}};
    const std::string names[4] = {ramTargets[0], ramTargets[1], imageTargets[0], imageTargets[1]};
    std::vector<std::thread> generators;
    std::atomic<bool> loadDone{false};
    for (size_t i = 0; i < loads.size(); ++i) {
        std::vector<std::string> args = loads[i];
        args.insert(args.end(), {"--verify", "--tag", kTag, "--region", kRegion, "--bs", "4096", "--qd", "8",
                                 "--sessions", "8", "--seconds", "10"});
        generators.emplace_back([&, i, args] { results[i] = runLoad(port, names[i], args); });
    }

    // Meanwhile other initiators log in and out, to a RAM disk under load and for discovery. Each has a
    // name of its own: a new login under the name of a session that is still ending is refused.
    int logins = 0, failures = 0;
    std::string firstFailure;
    std::thread churn([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < 2000 && !loadDone && std::chrono::steady_clock::now() < deadline; ++i) {
            Initiator ini(30000);
            ini.initiatorName = "iqn.2025-01.test:churn-" + std::to_string(i);
            const bool discovery = i % 4 == 3;
            bool ok = ini.connect(port) && ini.login(discovery ? std::string() : ramTargets[1]);
            if (ok && discovery)
                ok = !ini.sendTargets().empty();
            ok = ok && ini.logout();
            ++logins;
            if (!ok && failures++ == 0)
                firstFailure = ini.error();
        }
    });
    for (auto& g : generators)
        g.join();
    loadDone = true;
    churn.join();

    expectClean(results[0], "random writes, RAM disk 0");
    expectClean(results[1], "random reads, RAM disk 1");
    expectClean(results[2], "sequential writes, image file 0");
    expectClean(results[3], "random reads, image file 1");
    EXPECT_GT(logins, 0);
    EXPECT_EQ(failures, 0) << "first failed login/logout: " << firstFailure;

    // Every session ended with its client; the engine's threads are gone.
    EXPECT_TRUE(waitIdle(target)) << "connections or sessions left after the load";
    EXPECT_EQ(connectionCount(target), 0u);
    EXPECT_EQ(sessionCount(target), 0u);
    EXPECT_TRUE(waitThreadsAtMost(threadsBefore)) << threadCount() << " threads, " << threadsBefore << " before";
    // Memory is back to its level: what ~1,800 sessions and the load allocated is freed.
    const uint64_t heapAfter = heapInUse();
    std::printf("heap in use: %llu bytes before the load, %llu after\n", (unsigned long long)heapBefore,
                (unsigned long long)heapAfter);
    EXPECT_LE(heapAfter, heapBefore + kHeapSlack) << heapAfter - heapBefore << " bytes more after the load";

    // The region reads back as written, on every disk.
    for (const std::string& name : all)
        expectClean(runLoad(port, name, {"--op", "read", "--pattern", "seq", "--verify", "--tag", kTag, "--region",
                                         kRegion, "--bs", "65536", "--qd", "4", "--sessions", "1", "--seconds", "2"}),
                    "read back " + name);
}

} // namespace
} // namespace vantrell::load
