// A quit signal reaches the user-interface thread through the event loop (the signals are blocked in
// every thread, as in the program).
#include <csignal>

#include <gtest/gtest.h>

#include "console/app/quitsignals.h"
#include "gui_test_main.h"

namespace vantrell::test {
namespace {

TEST(QuitSignalsTest, EachQuitSignalRunsTheCallbackOnTheEventLoop)
{
    CQuitSignals signals;
    std::vector<int> taken;
    ASSERT_TRUE(signals.Start([&](int signo) { taken.push_back(signo); }));
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        std::size_t before = taken.size();
        ASSERT_EQ(kill(getpid(), signo), 0);
        ASSERT_TRUE(pumpUntil([&] { return taken.size() > before; })) << signo;
        EXPECT_EQ(taken.back(), signo);
    }
    signals.Stop();
}

}  // namespace
}  // namespace vantrell::test
