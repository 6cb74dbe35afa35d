// The command line: only the exact flag "minimize" after "-" or "/" starts the console hidden.
#include <gtest/gtest.h>

#include "console/app/appcommandlineinfo.h"

namespace {

TEST(AppCommandLineInfoTest, OnlyTheExactMinimizeFlagSetsStartMinimized)
{
    struct Case {
        std::vector<const char*> args;
        bool minimized;
    };
    const Case cases[] = {
        {{"-minimize"}, true},
        {{"/minimize"}, true},
        {{"other", "-minimize", "-x"}, true},
        {{"minimize"}, false},
        {{"-Minimize"}, false},
        {{"/MINIMIZE"}, false},
        {{"--minimize"}, false},
        {{"-minimize2"}, false},
        {{"-"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        g_startMinimized = false;
        std::vector<const char*> argv{"VantrellGUI"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CAppCommandLineInfo().ParseCommandLine(int(argv.size()), argv.data());
        EXPECT_EQ(g_startMinimized, c.minimized) << (c.args.empty() ? "(none)" : c.args.front());
    }
    g_startMinimized = false;
}

}  // namespace
