// libFuzzer target: any bytes as what an initiator sends on a TCP connection to the engine. The engine runs
// in this process (the server on 127.0.0.1, port chosen by the kernel, a RAM disk of Sundrel.so); each
// input is one connection. Byte 0 picks where the bytes start: bit 0 clear, straight after connecting (the
// login phase); set, after a complete login to the RAM disk's target (full feature phase). After the bytes
// the initiator half-closes and reads whatever comes back until the target closes; then every connection
// and session must end, and every thread the engine started for them, within the bound, else the engine
// hangs. A failed assertion or bug check of the engine counts as a crash.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "initiator.h"
#include "inprocess_target.h"
#include "log.h"
#include "server.h"
#include "sync.h"
#include "thread_count.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEndTimeoutMs = 20000;

vantrell::test::InProcessTarget* g_target = nullptr;
vantrell::test::Pdu g_login;    // the canned Login request of a logged-in input

[[noreturn]] void fail(const char* what, const std::string& detail = "")
{
    std::fprintf(stderr, "pdu_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// The engine's log lines also reach this sink: a failed assertion or a bug check is an engine fault,
// so the input is a crash (libFuzzer keeps it). A bug check would otherwise end the process with _exit,
// past libFuzzer's handlers, and the finding would be lost. Only the debug channel's own lines count ("<time> (<thread>) debug: "
// and the text): peer-supplied text that other lines quote may hold the same words.
void watchLog(const char* line, size_t length)
{
    const std::string_view text(line, length);
    const size_t header = text.find(") ");
    if (header == std::string_view::npos)
        return;
    const std::string_view rest = text.substr(header + 2);
    if (rest.starts_with("debug: assertion failed: ") || rest.starts_with("debug: *BUG CHECK* ")) {
        std::fprintf(stderr, "pdu_fuzzer: engine fault: %.*s", int(length), line);
        std::abort();
    }
}

// One Login request from the operational stage straight to full feature phase: the names, and every
// operational key at the value the target offers itself, so nothing is left to negotiate and the target
// grants the passage in its first response. The session ends up as after Initiator::login (same values,
// CmdSN 1, the next StatSN 1), in one round trip instead of three.
vantrell::test::Pdu buildCannedLogin(const std::string& targetName)
{
    vantrell::test::LoginRequest request;
    request.csg = 1;
    request.nsg = 3;
    request.transit = true;
    request.keys = {{"InitiatorName", "iqn.2025-01.test:initiator"},
                    {"SessionType", "Normal"},
                    {"TargetName", targetName},
                    {"InitialR2T", "No"},
                    {"ImmediateData", "Yes"},
                    {"MaxRecvDataSegmentLength", "8192"},
                    {"MaxBurstLength", "262144"},
                    {"FirstBurstLength", "65536"},
                    {"MaxOutstandingR2T", "1"},
                    {"DataPDUInOrder", "Yes"},
                    {"DataSequenceInOrder", "Yes"}};
    return vantrell::test::buildLogin(request);
}

// Reads and drops what the target sends until it closes or the deadline passes; false on the deadline.
bool drainUntilClosed(int fd, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    static char buffer[65536];  // only libFuzzer's thread drains
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

bool sendAllBytes(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;   // the target closed first: a refusal, not a fault
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The canned login and its one response: a Login Response with status 0 that passes to full feature phase.
void login(vantrell::test::Initiator& initiator)
{
    if (!initiator.sendPdu(g_login))
        fail("login failed", "cannot send the Login request");
    vantrell::test::Pdu response;
    if (!initiator.recvPdu(response))
        fail("login failed", "no Login Response");
    const bool transit = (response.flags() & 0x80) != 0;
    if (response.opcode() != 0x23 || response.statusClass() != 0 || !transit || (response.flags() & 3) != 3) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "opcode 0x%02x, status %u/%u, flags 0x%02x", response.opcode(),
                      response.statusClass(), response.statusDetail(), response.flags());
        fail("login failed", detail);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Sundrel.so lies in the program folder; VANTRELL_BIN_DIR may name another.
    setenv("VANTRELL_BIN_DIR", VANTRELL_FUZZ_BIN_DIR, 0);
    if (!std::getenv("VANTRELL_FUZZ_LOG"))
        setLogMask(logMask() | kLogMaskNoStderr);
    setLogMask(logMask() & ~kLogMaskNoDebugger);
    setLogDebuggerSink(watchLog);
    setBugCheckExit([](int) { std::abort(); });
    g_target = new vantrell::test::InProcessTarget();
    if (!g_target->loadSundrel())
        fail("", g_target->error());
    const std::string targetName = g_target->addRamDisk("RamDrive0", 1);
    if (targetName.empty() || !g_target->start())
        fail("", g_target->error());
    g_login = buildCannedLogin(targetName);
    // At the end of the run the server stops in order, so no engine thread outlives the program's globals.
    std::atexit([] { g_target->stop(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 256 * 1024)
        return 0;
    const bool loggedIn = (data[0] & 1) != 0;
    // Every thread of the previous input has ended; this input's must end too.
    const int threadsBefore = vantrell::test::threadCount();
    vantrell::test::Initiator initiator(5000);
    if (!initiator.connect(g_target->port()))
        fail("cannot connect", initiator.error());
    if (loggedIn)
        login(initiator);
    const int fd = initiator.fd();
    const bool sent = sendAllBytes(fd, data + 1, size - 1);
    (void)sent;
    shutdown(fd, SHUT_WR);
    if (!drainUntilClosed(fd, kEndTimeoutMs))
        fail("the target kept the connection open after the initiator's end");
    initiator.close();
    // The connection's threads and its session end on their own; wait for the live count.
    if (!g_target->server().liveCount().wait(kEndTimeoutMs))
        fail("a connection or session did not end");
    if (!vantrell::test::waitThreadsAtMost(threadsBefore, kEndTimeoutMs))
        fail("a thread of the connection or its session did not end");
    return 0;
}
