// End to end on 127.0.0.1: discovery, login, negotiation limits, admission and hostile login sequences,
// against RAM disks of the real Sundrel plug-in served by the engine in this process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "initiator.h"
#include "inprocess_target.h"
#include "platform/random.h"
#include "server.h"

using vantrell::test::Initiator;
using vantrell::test::InProcessTarget;
using vantrell::test::KeyList;
using vantrell::test::LoginRequest;
using vantrell::test::Pdu;

namespace {

// gtest builds a new fixture object for each test, so each has its own server, port, RAM disk and
// permissions. TearDown runs after the test body's local initiators have been destroyed, and fails
// the test if anything is still alive on the server after the wait.
class LoginE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The plug-in goes first because addRamDisk finds it by the "RamDrive" prefix. If one of
        // these assertions fails, gtest skips the test body but still runs TearDown, where
        // stopping a server that never started succeeds.
        ASSERT_TRUE(target.loadSundrel()) << target.error();
        targetName = target.addRamDisk("RamDrive0", 8);
        ASSERT_FALSE(targetName.empty()) << target.error();
        ASSERT_TRUE(target.start()) << target.error();
    }
    void TearDown() override { EXPECT_TRUE(target.stop()) << "connections or sessions outlived the stop"; }

    // The order of the keys matters: tests edit them by position, with SessionType at index 1,
    // TargetName at 2 and AuthMethod at 3. A new key belongs at the end, and the tests that pop
    // the last key expect AuthMethod there.
    LoginRequest firstRequest(const std::string& name, const std::string& initiatorName = "iqn.2025-01.test:a")
    {
        LoginRequest r;
        r.keys = {{"InitiatorName", initiatorName}, {"SessionType", "Normal"}, {"TargetName", name},
                  {"AuthMethod", "None"}};
        return r;
    }

    // Sends one Login request on a fresh connection and returns the response (or an empty PDU).
    Pdu loginOnce(Initiator& ini, const LoginRequest& r)
    {
        // The checks below are EXPECT and not ASSERT because gtest's fatal assertions can only be
        // used in functions that return void.
        Pdu rsp;
        EXPECT_TRUE(ini.connect(target.port()));
        EXPECT_TRUE(ini.sendPdu(vantrell::test::buildLogin(r)));
        EXPECT_TRUE(ini.recvPdu(rsp));
        return rsp;
    }

    InProcessTarget target;
    std::string targetName;
};

TEST_F(LoginE2E, IscsiLsDiscoversTheRamDisk)
{
    std::string output;
    // The tool is looked up in PATH; if it cannot be started, rc is -1 and output holds the
    // reason, which the failure message then shows.
    int rc = vantrell::test::runProgram({"iscsi-ls", "iscsi://127.0.0.1:" + std::to_string(target.port())}, output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find(targetName), std::string::npos) << output;
}

TEST_F(LoginE2E, DiscoverySessionSendTargets)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    // An empty target name asks for a discovery session here, the kind that can list targets
    // without naming one.
    ASSERT_TRUE(ini.login("")) << ini.error();
    std::vector<std::string> names = ini.sendTargets("All");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], targetName);
    // A name that is not a target gives an empty answer.
    EXPECT_TRUE(ini.sendTargets("iqn.none").empty());
    EXPECT_TRUE(ini.logout()) << ini.error();
    EXPECT_TRUE(ini.waitClosed(5000));
}

TEST_F(LoginE2E, NormalSessionLoginWindowAndLogout)
{
    Initiator ini;
    // A start other than a usual default shows that the target takes its window from the login
    // itself. The expected CmdSN is still 10 afterwards, since login requests are immediate and do
    // not use up a number.
    ini.cmdSn = 10;
    ASSERT_TRUE(ini.connect(target.port()));
    ASSERT_TRUE(ini.login(targetName)) << ini.error();
    // The first session of the server gets TSIH 3; the window opens at the first CmdSN.
    EXPECT_EQ(ini.tsih, 3);
    const Pdu& last = ini.lastResponse();
    EXPECT_EQ(last.expCmdSn(), 10u);
    // CmdSN wraps at 32 bits, so the distance is taken as a signed difference: a maximum of 1 and
    // an expected 0xFFFFFFFE give 3, where a plain comparison would call the window closed.
    EXPECT_GT(int32_t(last.maxCmdSn() - last.expCmdSn()), 0);
    // Only the target's own result of fixed keys is answered; one connection per session.
    EXPECT_TRUE(ini.logout()) << ini.error();
    EXPECT_TRUE(ini.waitClosed(5000));
}

TEST_F(LoginE2E, FixedKeysAreAnsweredWithTheTargetsResult)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    // Each offer is above what the target accepts, so an answer that merely echoed the offer would
    // fail the checks below.
    ASSERT_TRUE(ini.login(targetName, {{"ErrorRecoveryLevel", "1"}, {"MaxOutstandingR2T", "4"},
                                       {"MaxConnections", "8"}, {"MaxBurstLength", "16777215"}}))
        << ini.error();
    // Returns the first match, or an empty string for a key that was not negotiated, so a missing
    // answer fails the comparison instead of passing unnoticed.
    auto value = [&](const std::string& k) {
        for (auto& kv : ini.negotiated)
            if (kv.first == k)
                return kv.second;
        return std::string();
    };
    EXPECT_EQ(value("ErrorRecoveryLevel"), "0");
    EXPECT_EQ(value("MaxOutstandingR2T"), "1");
    EXPECT_EQ(value("MaxConnections"), "1");
    // The RAM disk transfers at most 262144 bytes per command.
    EXPECT_EQ(value("MaxBurstLength"), "262144");
    EXPECT_TRUE(ini.logout());
}

TEST_F(LoginE2E, SecondSessionOfALimitOneTargetIsRefused)
{
    // This session stays logged in during both later attempts and so holds the target's only
    // place. The second attempt comes from another initiator name and gets 3/2; the third repeats
    // the first one's name with a different ISID and gets 2/0.
    Initiator first;
    ASSERT_TRUE(first.connect(target.port()));
    ASSERT_TRUE(first.login(targetName)) << first.error();
    Initiator second;
    second.initiatorName = "iqn.2025-01.test:other";
    second.isid[5] = 2;
    ASSERT_TRUE(second.connect(target.port()));
    EXPECT_FALSE(second.login(targetName));
    EXPECT_EQ(second.lastResponse().statusClass(), 3);
    EXPECT_EQ(second.lastResponse().statusDetail(), 2);
    EXPECT_TRUE(second.waitClosed(5000));
    // The same initiator name again on the same target: no reinstatement.
    Initiator again;
    again.isid[5] = 3;
    ASSERT_TRUE(again.connect(target.port()));
    EXPECT_FALSE(again.login(targetName));
    EXPECT_EQ(again.lastResponse().statusClass(), 2);
    EXPECT_EQ(again.lastResponse().statusDetail(), 0);
    // The first session must still answer a logout, which shows that the two refusals left it
    // undisturbed.
    EXPECT_TRUE(first.logout());
}

TEST_F(LoginE2E, RefusalsOfTheFirstRequest)
{
    // One way to spoil a valid first request, with the status expected for it. The lambdas capture
    // nothing, so they convert to plain function pointers and the table needs no std::function.
    struct Case {
        const char* what;
        void (*change)(LoginRequest&, const std::string&);
        uint8_t statusClass, detail;
    };
    // Each entry starts from a fresh valid request, so the status can be put down to its one
    // change. The edits by index rely on the key order of firstRequest().
    const Case cases[] = {
        {"C bit", [](LoginRequest& r, const std::string&) { r.cont = true; }, 2, 0},
        {"I bit clear", [](LoginRequest& r, const std::string&) { r.immediate = false; }, 2, 0},
        {"VersionMax 1", [](LoginRequest& r, const std::string&) { r.versionMax = 1; }, 2, 5},
        {"no TargetName", [](LoginRequest& r, const std::string&) { r.keys.erase(r.keys.begin() + 2); }, 2, 7},
        {"unknown target", [](LoginRequest& r, const std::string&) { r.keys[2].second = "iqn.nothing"; }, 2, 3},
        {"TSIH of no session",
         [](LoginRequest& r, const std::string&) {
             // Nothing has logged in during this test, so this TSIH cannot belong to a session.
             r.tsih = 0x4321;
             r.keys.erase(r.keys.begin() + 1);  // SessionType may only lead a new session
         },
         2, 10},
        {"CSG 3", [](LoginRequest& r, const std::string&) { r.csg = 3; r.nsg = 3; }, 2, 0},
        {"failing key", [](LoginRequest& r, const std::string&) { r.keys.emplace_back("MaxBurstLength", "1"); }, 2, 0},
    };
    // Each case needs a connection of its own, because the target closes the connection after a
    // refusal.
    for (const Case& c : cases) {
        Initiator ini;
        LoginRequest r = firstRequest(targetName);
        c.change(r, targetName);
        Pdu rsp = loginOnce(ini, r);
        EXPECT_EQ(rsp.opcode(), 0x23) << c.what;
        EXPECT_EQ(rsp.statusClass(), c.statusClass) << c.what;
        EXPECT_EQ(rsp.statusDetail(), c.detail) << c.what;
        // A refusal carries the status alone, with no keys in its data segment.
        EXPECT_EQ(rsp.dataSegmentLength(), 0u) << c.what;
        EXPECT_TRUE(ini.waitClosed(5000)) << c.what;
    }
}

TEST_F(LoginE2E, FirstPduThatIsNotALoginClosesTheConnection)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildNopOut(1, 1, 0)));
    EXPECT_TRUE(ini.waitClosed(5000));
}

TEST_F(LoginE2E, DroppedLogoutDuringLoginLeavesTheConnectionWorking)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    LoginRequest r = firstRequest(targetName);
    // With the transit bit clear the login stays in its stage after the answer, so the Logout
    // below arrives while the login is still open.
    r.transit = false;
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(r)));
    Pdu rsp;
    ASSERT_TRUE(ini.recvPdu(rsp));
    ASSERT_EQ(rsp.statusClass(), 0);
    // A Logout before the login completes is dropped; the connection keeps serving the login.
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogout(7, 1, rsp.statSn() + 1)));
    LoginRequest next;
    // The ITT has to be that of the first request; a different one would be refused, as
    // LoginWithAnotherIttDuringLoginIsRefused shows.
    next.itt = r.itt;
    next.csg = 0;
    next.nsg = 1;
    next.transit = true;
    next.expStatSn = rsp.statSn() + 1;
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(next)));
    ASSERT_TRUE(ini.recvPdu(rsp));
    // An answer to the Logout would arrive ahead of this one and carry another opcode, so 0x23,
    // the Login Response, also shows that the Logout got no reply.
    EXPECT_EQ(rsp.opcode(), 0x23);
    EXPECT_EQ(rsp.statusClass(), 0);
    EXPECT_TRUE(rsp.flags() & 0x80);
    // Closing now must end both threads and the session (TearDown waits for the live count).
}

TEST_F(LoginE2E, AdditionalHeaderSegmentIsSkipped)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    // The key text comes after the extra header bytes. A target that did not step over them would
    // take them for the start of the first key, and the login could not succeed.
    Pdu login = vantrell::test::buildLogin(firstRequest(targetName));
    login.ahs = {0, 1, 0x81, 0};        // one 4-byte AHS word
    ASSERT_TRUE(ini.sendPdu(login));
    Pdu rsp;
    ASSERT_TRUE(ini.recvPdu(rsp));
    EXPECT_EQ(rsp.opcode(), 0x23);
    EXPECT_EQ(rsp.statusClass(), 0);
}

TEST_F(LoginE2E, OversizedLoginDataSegmentIsRefusedUnread)
{
    Initiator ini;
    LoginRequest r = firstRequest(targetName);
    // The value alone is longer than 8192 bytes, the standard's default limit for a data segment
    // during login, whatever the other keys add.
    r.keys.emplace_back("X-Padding", std::string(8200, 'p'));
    Pdu rsp = loginOnce(ini, r);
    EXPECT_EQ(rsp.statusClass(), 2);
    EXPECT_EQ(rsp.statusDetail(), 0);
    EXPECT_TRUE(ini.waitClosed(5000));
}

TEST_F(LoginE2E, HundredsOfUnknownKeysFailTheLogin)
{
    Initiator ini;
    LoginRequest r = firstRequest(targetName);
    // The names run from X-k100 to X-k519. Each pair, such as "X-k100=1" with its closing zero
    // byte, takes 9 bytes, so all 420 need 3780 bytes. That is well below 8192, so the refusal
    // comes from the number of keys and not from the segment's size.
    for (int i = 0; i < 420; ++i)
        r.keys.emplace_back("X-k" + std::to_string(100 + i), "1");
    Pdu rsp = loginOnce(ini, r);
    EXPECT_EQ(rsp.statusClass(), 2);
    EXPECT_EQ(rsp.statusDetail(), 0);
    EXPECT_TRUE(ini.waitClosed(5000));
}

TEST_F(LoginE2E, LoginWithAnotherIttDuringLoginIsRefused)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    LoginRequest r = firstRequest(targetName);
    r.transit = false;
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(r)));
    Pdu rsp;
    ASSERT_TRUE(ini.recvPdu(rsp));
    LoginRequest other;
    other.itt = r.itt + 100;
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(other)));
    ASSERT_TRUE(ini.recvPdu(rsp));
    // The refusal answers the request at fault, so it carries the new ITT and not the one the
    // login began with.
    EXPECT_EQ(rsp.itt(), other.itt);
    EXPECT_EQ(rsp.statusClass(), 2);
    EXPECT_EQ(rsp.statusDetail(), 0);
    EXPECT_TRUE(ini.waitClosed(5000));
}

// A later Login request of the same login with another TSIH (here a session's, after a leading login's
// 0) is the initiator's error: the login is refused and the connection closed.
TEST_F(LoginE2E, ALoginRequestWhoseTsihChangesWithinTheLoginIsRefused)
{
    Initiator ini;
    LoginRequest r = firstRequest(targetName);
    r.transit = false;
    Pdu rsp = loginOnce(ini, r);
    ASSERT_EQ(rsp.statusClass(), 0);
    LoginRequest next;
    next.itt = r.itt;
    // The ITT and the StatSN are right, which leaves the TSIH as the only break with the first
    // request. 3 is the number a server here gives its first session.
    next.tsih = 3;
    next.expStatSn = rsp.statSn() + 1;
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(next)));
    ASSERT_TRUE(ini.recvPdu(rsp));
    EXPECT_EQ(rsp.itt(), r.itt);
    EXPECT_EQ(rsp.statusClass(), 2);
    EXPECT_EQ(rsp.statusDetail(), 0);
    EXPECT_TRUE(ini.waitClosed(5000));
}

TEST_F(LoginE2E, OversizedTextRequestIsRejected)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    ASSERT_TRUE(ini.login("")) << ini.error();
    Pdu text = vantrell::test::buildText(50, ini.cmdSn, ini.expStatSn, {{"X-Big", std::string(70000, 'b')}});
    ASSERT_TRUE(ini.sendPdu(text));
    Pdu rsp;
    ASSERT_TRUE(ini.recvPdu(rsp));
    // 0x3f is the Reject PDU: the request is turned down on its own, without ending the session.
    EXPECT_EQ(rsp.opcode(), 0x3f);
    // The connection goes on.
    EXPECT_EQ(ini.sendTargets("All").size(), 1u);
}

TEST_F(LoginE2E, InquiryAndCapacityThroughLibiscsi)
{
    const std::string url = "iscsi://127.0.0.1:" + std::to_string(target.port()) + "/" + targetName + "/0";
    std::string output;
    EXPECT_EQ(vantrell::test::runProgram({"iscsi-inq", url}, output), 0) << output;
    EXPECT_NE(output.find("Peripheral"), std::string::npos) << output;
    // READ CAPACITY(16) is not in the RAM disk's command set: the plug-in refuses it, which reaches the
    // initiator as CHECK CONDITION with ILLEGAL REQUEST / 3E 01; the tool (with -d, which logs the sense)
    // fails with its code 10, and the target goes on serving.
    output.clear();
    EXPECT_EQ(vantrell::test::runProgram({"iscsi-readcapacity16", "-d", url}, output, 15000), 10) << output;
    EXPECT_NE(output.find("failed to send readcapacity command"), std::string::npos) << output;
    EXPECT_NE(output.find("SENSE KEY:ILLEGAL_REQUEST(5)"), std::string::npos) << output;
    EXPECT_NE(output.find("(0x3e01)"), std::string::npos) << output;
    // The tool may leave without logging out: its session ends on its own thread after the close, and
    // the target admits one session.
    EXPECT_TRUE(target.server().liveCount().wait(5000));
    output.clear();
    EXPECT_EQ(vantrell::test::runProgram({"iscsi-inq", url}, output), 0) << output;
}

namespace {

// The lowest free descriptor number: with RLIMIT_NOFILE at this value no new descriptor can be had.
int lowestFreeDescriptor()
{
    // dup() takes the lowest free number, and closing it frees that number again. With 0 to 6 open
    // the result is 7, and a limit of 7 then allows nothing beyond 6.
    int fd = dup(0);
    if (fd >= 0)
        close(fd);
    return fd;
}

} // namespace

// The target is started by the test itself: accept4() takes its descriptor before it blocks, so an
// accept loop already waiting would get one even under a tightened limit.
class LoginE2EStartedByTest : public LoginE2E {
protected:
    // Leaves out the base class's SetUp because that would start the target. The inherited
    // TearDown still stops it.
    void SetUp() override
    {
        ASSERT_TRUE(target.loadSundrel()) << target.error();
        targetName = target.addRamDisk("RamDrive0", 8);
        ASSERT_FALSE(targetName.empty()) << target.error();
    }
};

TEST_F(LoginE2EStartedByTest, AcceptLoopKeepsListeningAfterTransientErrors)
{
    {
        // One start and stop first: the sanitizers' first check of each type needs descriptors of its own.
        InProcessTarget warmUp;
        ASSERT_TRUE(warmUp.start()) << warmUp.error();
        ASSERT_TRUE(warmUp.stop());
    }
    // The client's socket is made while descriptors can still be had; under the tightened limit
    // there would be none for it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // One descriptor left, for the listening socket; none for accept: it fails with EMFILE while the
    // connection waits in the backlog.
    rlimit tight = saved;
    // If the lowest free number is 7, the limit becomes 8: the listening socket takes 7, and
    // accept would need 8, which is not allowed. Just the soft limit is lowered, so it can be
    // raised again afterwards.
    tight.rlim_cur = rlim_t(lowestFreeDescriptor() + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The outcome is kept and checked after the limit is restored. An ASSERT here would return
    // with the tight limit still in force for the whole process, and later tests would fail for
    // want of descriptors.
    bool started = target.start();
    int rc = -1;
    if (started) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the handshake for a listening socket by itself, so this succeeds
        // although the server cannot accept the connection yet.
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Gives the accept loop time to run into the error while the limit is in force.
        usleep(200000);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(started) << target.error();
    ASSERT_EQ(rc, 0);
    Initiator ini;
    // The connection that waited in the backlog is used for the login, which can succeed only if
    // the loop went on accepting after its errors.
    ini.adopt(fd);
    EXPECT_TRUE(ini.login(targetName)) << ini.error();
    EXPECT_TRUE(ini.logout());
}

TEST_F(LoginE2E, AuthMethodOffersWithoutPermissions)
{
    // No permission applies: "CHAP,None" settles on None and logs in; "CHAP" alone cannot be negotiated.
    Initiator ini;
    LoginRequest r = firstRequest(targetName);
    r.keys[3].second = "CHAP,None";
    Pdu rsp = loginOnce(ini, r);
    EXPECT_EQ(rsp.statusClass(), 0);
    EXPECT_EQ(rsp.key("AuthMethod"), "None");
    Initiator other;
    // The first initiator's login is still open, so this one uses an ISID of its own.
    other.isid[5] = 4;
    r.keys[3].second = "CHAP";
    rsp = loginOnce(other, r);
    EXPECT_EQ(rsp.statusClass(), 2);
    EXPECT_EQ(rsp.statusDetail(), 0);
}

TEST_F(LoginE2E, TheHundredAndFirstLoginRequestIsRefused)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    LoginRequest r = firstRequest(targetName);
    r.transit = false;
    Pdu rsp;
    int round = 0;
    // Rounds 0 to 99 are the hundred requests that get an answer; the next one is refused and
    // leaves round at 100. The bound of 110 ends the loop, and fails the check, if the target sets
    // no such limit.
    for (; round < 110; ++round) {
        ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(r))) << round;
        ASSERT_TRUE(ini.recvPdu(rsp)) << round;
        if (rsp.statusClass() != 0)
            break;
        // Just the first request carries keys. The repeats ask for nothing, and with the transit
        // bit clear they keep the login where it is.
        r.keys.clear();
        r.expStatSn = rsp.statSn() + 1;
    }
    EXPECT_EQ(round, 100);
    EXPECT_EQ(rsp.statusClass(), 2);
    EXPECT_EQ(rsp.statusDetail(), 0);
}

TEST_F(LoginE2E, PendingOfferPostponesTheTransition)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    Pdu rsp;
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(firstRequest(targetName))));
    ASSERT_TRUE(ini.recvPdu(rsp));
    ASSERT_EQ(rsp.statusClass(), 0);
    // The target hands out the session's TSIH with the response that completes the login, so until
    // then it stays 0.
    EXPECT_EQ(rsp.tsih(), 0);
    ASSERT_EQ(rsp.flags(), 0x81);       // T, CSG 0, NSG 1
    LoginRequest op;
    // Asks to go from the operational stage (1) to the full feature phase (3) while offering no
    // keys, so what comes back are the target's own offers.
    op.csg = 1;
    op.nsg = 3;
    op.expStatSn = rsp.statSn() + 1;
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(op)));
    ASSERT_TRUE(ini.recvPdu(rsp));
    ASSERT_EQ(rsp.statusClass(), 0);
    // The target's own offers wait for answers: no transition yet, and TSIH still 0.
    EXPECT_EQ(rsp.flags(), 0x04);       // T clear, CSG 1, NSG 0
    EXPECT_EQ(rsp.tsih(), 0);
    EXPECT_EQ(rsp.key("InitialR2T"), "No");
    EXPECT_EQ(rsp.key("MaxBurstLength"), "262144");
}

// ---- CHAP ----

class ChapE2E : public LoginE2E {
protected:
    void SetUp() override
    {
        LoginE2E::SetUp();
        // Added once the server runs but before any initiator connects. The initiator must prove
        // the local name and secret; the peer secret is for the target's own proof when an
        // initiator asks for mutual CHAP.
        target.allow("RamDrive0", "iqn.2025-01.test:a", "localsecret12", "", "peersecret1234");
    }
};

TEST_F(ChapE2E, OneWayHexAndBase64)
{
    for (bool base64 : {false, true}) {
        Initiator ini;
        ini.setChap("iqn.2025-01.test:a", "localsecret12", base64);
        ASSERT_TRUE(ini.connect(target.port()));
        ASSERT_TRUE(ini.login(targetName)) << ini.error() << (base64 ? " base64" : " hex");
        EXPECT_TRUE(ini.logout());
        // The target admits one session at a time, so the first round has to be over before the
        // second logs in.
        EXPECT_TRUE(ini.waitClosed(5000));
    }
}

// Captures the service log (standard error) of a scope into a file.
class LogCapture {
public:
    LogCapture()
    {
        char path[] = "/tmp/vantrell-log-XXXXXX";
        // mkstemp writes the real name over the X's in this array, so the path can be copied only
        // afterwards.
        m_fd = mkstemp(path);
        m_path = path;
        // Text buffered so far belongs to the old standard error and must leave before the switch.
        fflush(stderr);
        m_saved = dup(2);
        // Redirects descriptor 2 for the whole process, so what the server's threads write there
        // lands in the file as well.
        dup2(m_fd, 2);
    }
    // Call it once per capture: it is what puts standard error back, and it closes and removes the
    // file. The flush comes before the switch so that buffered text still reaches the file.
    std::string finish()
    {
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        close(m_fd);
        std::ifstream in(m_path);
        std::stringstream text;
        text << in.rdbuf();
        unlink(m_path.c_str());
        return text.str();
    }
private:
    int m_fd, m_saved;
    std::string m_path;
};

TEST_F(ChapE2E, NoSecretChallengeOrResponseInTheLog)
{
    LogCapture capture;
    Initiator ini;
    ini.setChap("iqn.2025-01.test:a", "localsecret12", false, "peersecret1234");
    ASSERT_TRUE(ini.connect(target.port()));
    // The result is kept until the log has been captured, so that its check runs with standard
    // error restored.
    bool ok = ini.login(targetName);
    ini.logout();
    std::string log = capture.finish();
    ASSERT_TRUE(ok) << ini.error();
    // An empty log, or one without the CHAP line, would let the searches below pass without
    // proving anything.
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.find("CHAP authentication selected."), std::string::npos);
    std::vector<std::string> secrets = {"localsecret12", "peersecret1234"};
    for (const auto& kv : ini.negotiated)
        if (kv.first == "CHAP_C" || kv.first == "CHAP_R")
            secrets.push_back(kv.second);
    // Two secrets are listed above, so at least two more must come from the negotiation; otherwise
    // the challenge and response would go unchecked.
    EXPECT_GE(secrets.size(), 4u);
    for (const auto& s : secrets) {
        EXPECT_EQ(log.find(s), std::string::npos) << s;
        // Nor the value without its "0b"/"0x" marker.
        if (s.size() > 10 && s[0] == '0') {
            // For a value beginning "0x3fa9" this looks for the text from "3fa9" on. The length
            // test leaves out short values, which could turn up in a log by chance.
            EXPECT_EQ(log.find(s.substr(2)), std::string::npos) << s;
        }
    }
}

TEST_F(LoginE2E, StoppingWithoutInitiatorsIsQuiet)
{
    LogCapture capture;
    // stop() joins the accept thread, so whatever that thread logs is in the file before finish()
    // reads it. TearDown stops the target again, which returns true at once.
    bool stopped = target.stop();
    std::string log = capture.finish();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(log.find("accept() failed"), std::string::npos) << log;
}

TEST_F(ChapE2E, MutualAnswersWithTheTargetName)
{
    Initiator ini;
    ini.setChap("iqn.2025-01.test:a", "localsecret12", false, "peersecret1234");
    ASSERT_TRUE(ini.connect(target.port()));
    ASSERT_TRUE(ini.login(targetName)) << ini.error();
    // The permission has an empty peer name, and the target then gives its own target name in its
    // answer.
    EXPECT_EQ(ini.targetChapName, targetName);
    EXPECT_TRUE(ini.targetChapVerified);
    EXPECT_TRUE(ini.logout());
}

// The wrong secret and the unknown name must be told apart by their detail, 1 and 2. For an
// initiator that does not use CHAP at all, just the status class is checked.
TEST_F(ChapE2E, WrongSecretUnknownNameAndNoneAreRefused)
{
    {
        Initiator ini;
        ini.setChap("iqn.2025-01.test:a", "wrongsecret12");
        ASSERT_TRUE(ini.connect(target.port()));
        EXPECT_FALSE(ini.login(targetName));
        EXPECT_EQ(ini.lastResponse().statusClass(), 2);
        EXPECT_EQ(ini.lastResponse().statusDetail(), 1);
    }
    {
        Initiator ini;
        ini.setChap("iqn.2025-01.test:nobody", "localsecret12");
        ASSERT_TRUE(ini.connect(target.port()));
        EXPECT_FALSE(ini.login(targetName));
        EXPECT_EQ(ini.lastResponse().statusClass(), 2);
        EXPECT_EQ(ini.lastResponse().statusDetail(), 2);
    }
    {
        Initiator ini;
        ASSERT_TRUE(ini.connect(target.port()));
        EXPECT_FALSE(ini.login(targetName));
        EXPECT_EQ(ini.lastResponse().statusClass(), 2);
    }
}

TEST_F(ChapE2E, PermissionsAreTriedInOrder)
{
    // A second permission for the device with another secret and any name.
    target.allow("RamDrive0", "", "secondsecret12");
    struct Case {
        const char* name;
        const char* secret;
        bool ok;
        uint8_t detail;
    };
    // The permission from SetUp is bound to the name ending in ":a", so the first case matches it.
    // The name ending in ":x" passes it by and falls to the name-free one, which accepts
    // "secondsecret12" alone. A wrong secret therefore gives detail 1 here, while an unknown name
    // without a name-free permission gives 2.
    const Case cases[] = {
        {"iqn.2025-01.test:a", "localsecret12", true, 0},
        {"iqn.2025-01.test:x", "secondsecret12", true, 0},
        {"iqn.2025-01.test:x", "localsecret12", false, 1},    // the only name-free permission has another secret
        {"iqn.2025-01.test:x", "neithersecret1", false, 1},
    };
    uint8_t isid = 20;
    for (const Case& c : cases) {
        Initiator ini;
        // The counter moves on before the name is built, so the first round uses ISID byte 20 with
        // a name ending in "init21". Each round is thus a different initiator with a different
        // ISID, and no login can be taken for a repeat of an earlier one.
        ini.isid[5] = isid++;
        ini.initiatorName = std::string("iqn.2025-01.test:init") + std::to_string(isid);
        ini.setChap(c.name, c.secret);
        ASSERT_TRUE(ini.connect(target.port()));
        bool ok = ini.login(targetName);
        EXPECT_EQ(ok, c.ok) << c.name << " " << c.secret << ": " << ini.error();
        if (ok) {
            EXPECT_TRUE(ini.logout());
            // Without this wait the next case could find the target's single place still taken.
            EXPECT_TRUE(ini.waitClosed(5000));
        } else {
            EXPECT_EQ(ini.lastResponse().statusDetail(), c.detail) << c.name << " " << c.secret;
        }
    }
}

TEST_F(ChapE2E, MutualWithoutPeerSecretAndOperationalFirstRequestAreRefused)
{
    InProcessTarget other;
    ASSERT_TRUE(other.loadSundrel()) << other.error();
    std::string name = other.addRamDisk("RamDrive5", 4);
    // No peer secret is given, so the target has nothing to answer the initiator's own challenge
    // with, and the mutual login ends in 2/1 although the initiator's secret is right.
    other.allow("RamDrive5", "", "localsecret12");
    ASSERT_TRUE(other.start());
    {
        Initiator ini;
        ini.setChap("iqn.2025-01.test:a", "localsecret12", true, "peersecret1234");
        ASSERT_TRUE(ini.connect(other.port()));
        EXPECT_FALSE(ini.login(name));
        EXPECT_EQ(ini.lastResponse().statusClass(), 2);
        EXPECT_EQ(ini.lastResponse().statusDetail(), 1);
    }
    {
        // A first request in the operational stage means AuthMethod None, which a protected target refuses.
        Initiator ini;
        LoginRequest r = firstRequest(name);
        // Removes AuthMethod, the last key, which belongs to the security stage that this request
        // leaves out.
        r.keys.pop_back();
        r.csg = 1;
        r.nsg = 3;
        ASSERT_TRUE(ini.connect(other.port()));
        ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(r)));
        Pdu rsp;
        ASSERT_TRUE(ini.recvPdu(rsp));
        EXPECT_EQ(rsp.statusClass(), 2);
        EXPECT_EQ(rsp.statusDetail(), 1);
    }
    // The destructor would stop this server as well, but it drops the result.
    EXPECT_TRUE(other.stop());
}

TEST_F(ChapE2E, SkippingTheSecurityStageIsRefused)
{
    Initiator ini;
    ASSERT_TRUE(ini.connect(target.port()));
    LoginRequest r = firstRequest(targetName);
    r.keys[3].second = "CHAP";
    r.transit = false;
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(r)));
    Pdu rsp;
    ASSERT_TRUE(ini.recvPdu(rsp));
    ASSERT_EQ(rsp.statusClass(), 0);
    // The target has just accepted CHAP and waits for the exchange. This request claims the
    // operational stage instead, as if authentication were done, and must get neither a success
    // status nor the transit bit.
    LoginRequest jump;
    jump.itt = r.itt;
    jump.csg = 1;
    jump.nsg = 3;
    jump.transit = true;
    jump.expStatSn = rsp.statSn() + 1;
    ASSERT_TRUE(ini.sendPdu(vantrell::test::buildLogin(jump)));
    ASSERT_TRUE(ini.recvPdu(rsp));
    EXPECT_EQ(rsp.statusClass(), 2);
    EXPECT_FALSE(rsp.flags() & 0x80);
    EXPECT_TRUE(ini.waitClosed(5000));
}

TEST_F(ChapE2E, UnauthenticatedLoginsDoNotTakeTheOnlySlot)
{
    // A peer that knows the target's name but not the secret parks in the security stage.
    Initiator squatter;
    squatter.initiatorName = "iqn.2025-01.test:squatter";
    ASSERT_TRUE(squatter.connect(target.port()));
    LoginRequest r = firstRequest(targetName, squatter.initiatorName);
    r.keys[3].second = "CHAP";
    r.transit = false;
    ASSERT_TRUE(squatter.sendPdu(vantrell::test::buildLogin(r)));
    Pdu rsp;
    ASSERT_TRUE(squatter.recvPdu(rsp));
    ASSERT_EQ(rsp.statusClass(), 0);
    // The squatter's connection stays open until the test ends, so this login can succeed only if
    // the target's single place is taken after authentication and not on the first request.
    Initiator ini;
    ini.isid[5] = 9;
    ini.setChap("iqn.2025-01.test:a", "localsecret12");
    ASSERT_TRUE(ini.connect(target.port()));
    EXPECT_TRUE(ini.login(targetName)) << ini.error();
}

TEST_F(ChapE2E, FailedRandomSourceRefusesTheLogin)
{
    struct Failing : RandomSource {
        bool generate(void*, size_t) override { return false; }
    };
    setRandomSourceFactory([]() -> RandomSource* { return new Failing; });
    Initiator ini;
    ini.setChap("iqn.2025-01.test:a", "localsecret12");
    ASSERT_TRUE(ini.connect(target.port()));
    EXPECT_FALSE(ini.login(targetName));
    // Comes before the status checks. The login above is checked with EXPECT, which does not
    // return, so this line is reached whichever way that check goes.
    setRandomSourceFactory(nullptr);
    // Class 3 puts the error on the target's side: the initiator's name and secret were right.
    EXPECT_EQ(ini.lastResponse().statusClass(), 3);
    EXPECT_EQ(ini.lastResponse().statusDetail(), 0);
}

TEST_F(ChapE2E, DiscoveryWithNoneIsAllowedAndMutualDiscoveryHasAName)
{
    Initiator anonymous;
    ASSERT_TRUE(anonymous.connect(target.port()));
    ASSERT_TRUE(anonymous.login("")) << anonymous.error();
    EXPECT_TRUE(anonymous.logout());

    // The empty device name makes this a permission for discovery, where no target is named. The
    // one from SetUp is tied to RamDrive0, which is why the login without CHAP above went through.
    target.allow("", "iqn.2025-01.test:d", "discoverysecret", "", "peerdiscovery1");
    Initiator ini;
    ini.initiatorName = "iqn.2025-01.test:d";
    ini.setChap("iqn.2025-01.test:d", "discoverysecret", true, "peerdiscovery1");
    ASSERT_TRUE(ini.connect(target.port()));
    ASSERT_TRUE(ini.login("")) << ini.error();
    // A discovery session has no target whose name could be expected here, so the test asks just
    // for some name.
    EXPECT_FALSE(ini.targetChapName.empty());
    EXPECT_TRUE(ini.targetChapVerified);
    EXPECT_EQ(ini.sendTargets("All").size(), 1u);
}

} // namespace
