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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "initiator.h"
#include "inprocess_target.h"
#include "log.h"
#include "server.h"
#include "sync.h"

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
// so the input is a crash (libFuzzer keeps it). A bug check would otherwise end the process with code 0
// and the finding would be lost. Only the debug channel's own lines count ("<time> (<thread>) debug: "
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

// Threads of this process (the num_threads field of /proc/self/stat), -1 when it cannot be read.
int threadCount()
{
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    text[n] = 0;
    // The command name in parentheses may hold spaces; the fields are counted after its end.
    const char* p = std::strrchr(text, ')');
    if (!p)
        return -1;
    for (int field = 2; *p && field < 20; ++p)
        if (*p == ' ')
            ++field;
    return std::atoi(p);
}

// Waits until no more than count threads are left. The engine's threads are detached: there is nothing to
// wait on for their very end, so the count is read again after a short sleep. A thread's last frees (its
// thread-local data) come before its end; only then is a run's count of allocations and frees complete,
// and the next run can take over its stack.
bool waitForThreads(int count, int timeoutMs)
{
    if (count < 0)
        return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int now = threadCount();
        if (now < 0 || now <= count)
            return true;
        if (Clock::now() >= deadline)
            return false;
        timespec pause{0, 20000};
        nanosleep(&pause, nullptr);
    }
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

// A TCP connection to the target on 127.0.0.1, or -1 with the reason. A signal (libFuzzer's timers) may
// interrupt connect(); the connection then goes on in the background and is waited for, not restarted.
int connectToTarget(uint16_t port, std::string& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        do
            r = ::poll(&p, 1, kEndTimeoutMs);
        while (r < 0 && errno == EINTR);
        int soError = r > 0 ? 0 : ETIMEDOUT;
        socklen_t length = sizeof soError;
        if (r > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
            soError = errno;
        errno = soError;
        rc = soError == 0 ? 0 : -1;
    }
    if (rc != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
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
    const int threadsBefore = threadCount();
    vantrell::test::Initiator initiator(5000);
    std::string error;
    const int socket = connectToTarget(g_target->port(), error);
    if (socket < 0)
        fail("cannot connect", error);
    initiator.adopt(socket);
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
    if (!waitForThreads(threadsBefore, kEndTimeoutMs))
        fail("a thread of the connection or its session did not end");
    return 0;
}
