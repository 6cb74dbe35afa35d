// The load generator against the service program: every process and session logs in as an initiator of
// its own, and a target that goes away under load (stopped, killed, or no longer answering) ends the
// generator with an error instead of a hang.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "load_support.h"
#include "service_process.h"

namespace vantrell::load {
namespace {

using test::ServiceOptions;
using test::ServiceProcess;

const char kTarget[] = "iqn.2003-06.test.vantrell:loadgen";

ServiceOptions ramDiskService()
{
    ServiceOptions options;
    options.config = std::string("[parameters]\nInterface = 127.0.0.1\n[plugins]\n"
                                 "addplugin -module:\"Sundrel.so\" -symlink:\"RamDrive\" -type:\"RAM disk\"\n"
                                 "[devices]\nadd RamDrive0 ") +
                     kTarget + " -size:16 -clustered:\"yes\"\n";
    return options;
}

TEST(Loadgen, TwoProcessesOfSeveralSessionsLogInToOneTargetSideBySide)
{
    test::TempFolder folder;
    ServiceProcess service(folder);
    ASSERT_TRUE(service.start(ramDiskService())) << service.log();
    LoadResult results[2];
    std::vector<std::thread> generators;
    for (auto& result : results)
        generators.emplace_back([&] {
            result = runLoad(uint16_t(service.port()), kTarget, {"--qd", "4", "--sessions", "3", "--seconds", "2"});
        });
    for (auto& g : generators)
        g.join();
    for (const LoadResult& result : results) {
        EXPECT_EQ(result.exitCode, 0) << result.output << service.log();
        EXPECT_GT(result.ops, 0u) << result.output;
        EXPECT_EQ(result.errors, 0u) << result.output;
    }
    EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST(Loadgen, ASessionThatCannotLogInFailsTheRun)
{
    test::TempFolder folder;
    ServiceProcess service(folder);
    ServiceOptions options = ramDiskService();
    // Not clustered: the disk admits one session, so the second of the run is refused.
    options.config = options.config.substr(0, options.config.find(" -clustered")) + "\n";
    ASSERT_TRUE(service.start(options)) << service.log();
    const LoadResult result =
        runLoad(uint16_t(service.port()), kTarget, {"--qd", "2", "--sessions", "2", "--seconds", "1"});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("login failed"), std::string::npos) << result.output;
    EXPECT_EQ(service.stop(), 0) << service.log();
}

struct Departure {
    const char* name;
    int signal;                 // sent to the service while the generator runs
};

void PrintTo(const Departure& d, std::ostream* os) { *os << d.name; }

class TargetGoesAway : public ::testing::TestWithParam<Departure> {};

TEST_P(TargetGoesAway, TheGeneratorEndsWithAnError)
{
    const Departure& d = GetParam();
    test::TempFolder folder;
    ServiceProcess service(folder);
    ASSERT_TRUE(service.start(ramDiskService())) << service.log();
    // A run far longer than the test: only the target's departure can end it. The test initiator's
    // process helper kills it after its limit (exit code -1: the generator hung).
    // What libiscsi keeps of a connection cut mid-command is reported by LeakSanitizer now and then
    // (the generator built with the sanitizers); this test checks how the generator ends, so leak
    // detection is off for the generator only (the service started above keeps it).
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    const std::string savedOptions = asanOptions ? asanOptions : "";
    setenv("ASAN_OPTIONS", (savedOptions.empty() ? "detect_leaks=0" : savedOptions + ":detect_leaks=0").c_str(), 1);
    LoadResult result;
    std::thread generator([&] {
        result = runLoad(uint16_t(service.port()), kTarget,
                         {"--qd", "4", "--sessions", "2", "--seconds", "3600", "--timeout", "3"}, 60000);
    });
    const bool loggedIn = service.waitForLog("2 session(s) are opened", std::chrono::seconds(20));
    if (d.signal == SIGINT)
        EXPECT_EQ(service.stop(), 0) << service.log();
    else
        kill(service.pid(), d.signal);
    generator.join();
    if (asanOptions)
        setenv("ASAN_OPTIONS", savedOptions.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    EXPECT_TRUE(loggedIn) << service.log();
    EXPECT_EQ(result.exitCode, 1) << result.output;
    // The reason depends on where the departure caught the sessions (in the login, the first command,
    // the load); the generator always names it.
    EXPECT_NE(result.output.find("first failure: "), std::string::npos) << result.output;
    if (d.signal == SIGSTOP)
        kill(service.pid(), SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Departures, TargetGoesAway,
                         ::testing::Values(Departure{"Stopped", SIGINT}, Departure{"Killed", SIGKILL},
                                           Departure{"NoLongerAnswering", SIGSTOP}),
                         [](const ::testing::TestParamInfo<Departure>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantrell::load
