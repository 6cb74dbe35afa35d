// Logons on the control port of the real service: without Login and Password only root and the
// service's own user may log on from this machine; wrong logons are answered only after a delay that
// grows per source, in order, and are logged without the password; other addresses are not slowed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "control_client.h"
#include "security_support.h"
#include "service_test_fixture.h"
#include "thread_count.h"

namespace vantrell::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kBanner[] =
    "\x1b[2JVantrell  iSCSI Target  Version 2.3.0 (Build 0x20040809, Linux)\r\n\r\n"
    "Type a command or 'help' for more info.\r\n\r\n";
const char kWrong[] = "104 Command rejected by the server.\r\n\r\nUsername or password you entered is invalid.\r\n\r\n";
const char kNeedLogon[] =
    "102 Authorization required.\r\n\r\nYou are not an authenticated user. Log in first please.\r\n\r\n";
const char kBare[] = "200 Completed.\r\n\r\n\r\n";

std::string config(const std::string& parameters = "")
{
    return "[parameters]\nInterface = 127.0.0.1\n" + parameters;
}

ServiceOptions options(const std::string& text, uint32_t logonDelayMs = 0)
{
    ServiceOptions o;
    o.config = text;
    if (logonDelayMs != 0)
        o.environment["VANTRELL_LOGON_DELAY_MS"] = std::to_string(logonDelayMs);
    return o;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// True when nothing has arrived on the client yet.
bool nothingArrived(const ControlClient& client)
{
    pollfd p{client.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

class ControlLogonSecurity : public ServiceTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the test runs clients as the user nobody";
    }
    // A client from the loopback address `source`, banner read.
    void open(ControlClient& client, const char* source)
    {
        ASSERT_TRUE(client.connect(service.controlPort(), 10s, source)) << source;
        client.readBanner();
    }
};

TEST_F(ControlLogonSecurity, WithoutCredentialsOnlyRootOrTheServiceUserLogsOn)
{
    // The service runs as root here, so root is also the service's own user.
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(options(config())));
    EXPECT_EQ(control.command("list").status, 200);

    for (bool dualStack : {false, true}) {
        SCOPED_TRACE(dualStack ? "IPv6 socket" : "IPv4 socket");
        Output nobody = controlAsNobody(service.controlPort(), dualStack, {"logon", "list"});
        EXPECT_EQ(nobody.text, std::string(kBanner) + kWrong + kNeedLogon + kBare);
    }
    std::string log = service.log();
    EXPECT_EQ(occurrences(log, "belongs to user id 65534, neither root nor the service's user."), 2u) << log;
    EXPECT_EQ(occurrences(log, "Logon failed: user '' from 127.0.0.1:"), 2u) << log;
    EXPECT_NE(log.find("Logon refused: no Login and Password are set, and the control connection from 127.0.0.1:"),
              std::string::npos)
        << log;
}

TEST_F(ControlLogonSecurity, WithCredentialsTheyDecideForEveryUser)
{
    ASSERT_TRUE(service.start(options(config("Login = admin\nPassword = \"s3cret-4f1\"\n")))) << service.log();
    ASSERT_TRUE(control.connect(service.controlPort()));
    control.readBanner();
    EXPECT_EQ(control.command("logon").raw, kWrong);            // root without them: refused
    EXPECT_EQ(control.command("logon admin s3cret-4f1").raw, kBare);

    Output right = controlAsNobody(service.controlPort(), false, {"logon admin s3cret-4f1", "get Login"});
    EXPECT_EQ(right.text, std::string(kBanner) + kBare + "200 Completed.\r\nName=\"Login\"\r\nValue=\"admin\"\r\n\r\n\r\n" + kBare);
    Output wrong = controlAsNobody(service.controlPort(), true, {"logon admin s3cret-4f2", "list"});
    EXPECT_EQ(wrong.text, std::string(kBanner) + kWrong + kNeedLogon + kBare);
}

// With the service's own delay: a wrong logon takes at least 1 s, the next one 2 s, a third 4 s; other
// addresses are answered meanwhile; a good logon resets the count.
TEST_F(ControlLogonSecurity, WrongLogonsWaitTheDelayPerAddressAndAreLoggedWithoutThePassword)
{
    ASSERT_TRUE(service.start(options(config()))) << service.log();
    ControlClient guesser, other, third;
    ASSERT_NO_FATAL_FAILURE(open(guesser, "127.0.0.2"));
    ASSERT_NO_FATAL_FAILURE(open(other, "127.0.0.3"));
    ASSERT_NO_FATAL_FAILURE(open(third, "127.0.0.4"));

    for (auto [attempt, delay] : {std::pair{1, 1000ms}, std::pair{2, 2000ms}}) {
        auto start = Clock::now();
        EXPECT_EQ(guesser.command("logon admin pw-9d2e" + std::to_string(attempt)).raw, kWrong);
        EXPECT_GE(Clock::now() - start, delay) << attempt;
    }
    // The third wrong logon of 127.0.0.2 waits 4 s; 127.0.0.3 logs on and 127.0.0.4 fails meanwhile.
    const auto thirdSent = Clock::now();
    guesser.sendRaw("logon admin pw-9d2e3\n");
    EXPECT_EQ(other.command("login").raw, kBare);
    auto start = Clock::now();
    EXPECT_EQ(third.command("logon x pw-9d2e4").raw, kWrong);
    EXPECT_GE(Clock::now() - start, 1000ms);
    EXPECT_TRUE(nothingArrived(guesser)) << "the third wrong logon was answered before its 4 s";
    EXPECT_EQ(guesser.readReply().raw, kWrong);
    EXPECT_GE(Clock::now() - thirdSent, 4000ms);

    // A good logon is answered at once and resets the count of the address.
    EXPECT_EQ(guesser.command("login").raw, kBare);
    EXPECT_EQ(guesser.command("logout").raw, kBare);
    ASSERT_NO_FATAL_FAILURE(open(guesser, "127.0.0.2"));
    start = Clock::now();
    EXPECT_EQ(guesser.command("logon admin pw-9d2e5").raw, kWrong);
    EXPECT_GE(Clock::now() - start, 1000ms);

    std::string log = service.log();
    EXPECT_EQ(occurrences(log, "Logon failed: user 'admin' from 127.0.0.2:"), 4u) << log;
    EXPECT_EQ(occurrences(log, "Logon failed: user 'x' from 127.0.0.4:"), 1u) << log;
    // 127.0.0.2 counts 1, 2, 3 and after the reset 1 again; 127.0.0.4 counts on its own.
    EXPECT_EQ(occurrences(log, ", failure 1 in a row; the reply follows in 1000 ms."), 3u) << log;
    EXPECT_EQ(occurrences(log, ", failure 2 in a row; the reply follows in 2000 ms."), 1u) << log;
    EXPECT_EQ(occurrences(log, ", failure 3 in a row; the reply follows in 4000 ms."), 1u) << log;
    EXPECT_EQ(log.find("failure 4 in a row"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-9d2e"), std::string::npos) << "a password reached the log:\n" << log;
}

// With a short base delay (20 ms, so 20, 40, ... 600 ms): ten pipelined wrong logons are answered one
// after the other, each after its delay, the tenth after 600 ms; parallel connections from one address
// take turns.
TEST_F(ControlLogonSecurity, PipelinedAndParallelGuessesGainNothing)
{
    ASSERT_TRUE(service.start(options(config(), 20))) << service.log();
    ControlClient guesser;
    ASSERT_NO_FATAL_FAILURE(open(guesser, "127.0.0.5"));
    std::string burst;
    for (int i = 0; i < 10; ++i)
        burst += "logon admin guess" + std::to_string(i) + "\n";
    const auto sent = Clock::now();
    guesser.sendRaw(burst);
    const std::chrono::milliseconds delays[10] = {20ms, 40ms, 80ms, 160ms, 320ms, 600ms, 600ms, 600ms, 600ms, 600ms};
    std::chrono::milliseconds total{0};
    Clock::time_point previous = sent;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(guesser.readReply(30s).raw, kWrong) << i;
        const auto now = Clock::now();
        total += delays[i];
        EXPECT_GE(now - sent, total) << "reply " << i + 1;
        if (i == 9) {
            EXPECT_GE(now - previous, 600ms) << "the tenth reply came no later than the first";
        }
        previous = now;
    }
    std::string log = service.log();
    EXPECT_NE(log.find(", failure 1 in a row; the reply follows in 20 ms."), std::string::npos) << log;
    EXPECT_NE(log.find(", failure 10 in a row; the reply follows in 600 ms."), std::string::npos) << log;

    // Three connections of another address guess at the same moment: their checks take turns, so the
    // replies come after 20, 20 + 40 and 20 + 40 + 80 ms at the earliest.
    ControlClient parallel[3];
    for (ControlClient& client : parallel)
        ASSERT_NO_FATAL_FAILURE(open(client, "127.0.0.6"));
    const auto together = Clock::now();
    for (ControlClient& client : parallel)
        client.sendRaw("logon admin together\n");
    std::vector<Clock::duration> arrivals;
    for (ControlClient& client : parallel) {
        EXPECT_EQ(client.readReply(30s).raw, kWrong);
        arrivals.push_back(Clock::now() - together);
    }
    std::sort(arrivals.begin(), arrivals.end());
    EXPECT_GE(arrivals[2], 140ms);
}

// A control client that sends no complete line is closed after the time-out (3 s here instead of 60 s);
// one that has sent a line stays; 500 idle clients do not keep an operator out.
TEST_F(ControlLogonSecurity, IdleControlConnectionsAreClosedAfterTheTimeOut)
{
    raiseOwnDescriptorLimit();
    ServiceOptions o = options(config());
    o.environment["VANTRELL_CONTROL_LINE_TIMEOUT_MS"] = "3000";
    ASSERT_TRUE(service.start(o)) << service.log();
    const int threadsBefore = threadCount(service.pid());

    ControlClient active;
    ASSERT_NO_FATAL_FAILURE(open(active, nullptr));
    EXPECT_EQ(active.command("help").status, 200);
    std::vector<IdleConnection> idle = openIdleConnections(service.controlPort(), 500);
    std::vector<IdleConnection> partial = openIdleConnections(service.controlPort(), 20, "lis");
    ASSERT_EQ(idle.size(), 500u);
    ASSERT_EQ(partial.size(), 20u);
    idle.insert(idle.end(), partial.begin(), partial.end());

    ControlClient operatorClient;
    ASSERT_NO_FATAL_FAILURE(open(operatorClient, nullptr));
    EXPECT_EQ(operatorClient.command("login").raw, kBare);
    EXPECT_EQ(operatorClient.command("list").status, 200);

    ASSERT_TRUE(waitAllClosed(idle, 60s));
    for (const IdleConnection& c : idle)
        EXPECT_GE(c.closed - c.connected, 2950ms);
    closeAll(idle);
    // The clients that sent a line are still served.
    EXPECT_EQ(active.command("help").status, 200);
    EXPECT_EQ(operatorClient.command("statistics").status, 200);
    EXPECT_TRUE(waitThreadsAtMost(threadsBefore + 2, 20000, service.pid()))
        << threadCount(service.pid()) << " threads, " << threadsBefore << " before";
    EXPECT_EQ(occurrences(service.log(), "sent no complete line within 3 second(s); closing it."), 520u);
}

}  // namespace
}  // namespace vantrell::test
