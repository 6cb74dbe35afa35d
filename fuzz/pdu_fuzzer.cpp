// libFuzzer target: any bytes as what an initiator sends on a TCP connection to the engine. The engine runs
// in this process (the server on 127.0.0.1, port chosen by the kernel, a RAM disk of Sundrel.so); each
// input is one connection. Byte 0 picks where the bytes start: bit 0 clear, straight after connecting (the
// login phase); set, after a complete login to the RAM disk's target (full feature phase). After the bytes
// the initiator half-closes and reads whatever comes back until the target closes; then every connection
// and session must end within the bound, else the engine hangs.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "initiator.h"
#include "inprocess_target.h"
#include "log.h"
#include "server.h"
#include "sync.h"

namespace {

using Clock = std::chrono::steady_clock;

vantrell::test::InProcessTarget* g_target = nullptr;
std::string g_targetName;

// Reads and drops what the target sends until it closes or the deadline passes; false on the deadline.
bool drainUntilClosed(int fd, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Sundrel.so lies in the program folder; VANTRELL_BIN_DIR may name another.
    setenv("VANTRELL_BIN_DIR", VANTRELL_FUZZ_BIN_DIR, 0);
    if (!std::getenv("VANTRELL_FUZZ_LOG"))
        setLogMask(logMask() | kLogMaskNoStderr);
    g_target = new vantrell::test::InProcessTarget();
    if (!g_target->loadSundrel()) {
        std::fprintf(stderr, "pdu_fuzzer: %s\n", g_target->error().c_str());
        std::abort();
    }
    g_targetName = g_target->addRamDisk("RamDrive0", 1);
    if (g_targetName.empty() || !g_target->start()) {
        std::fprintf(stderr, "pdu_fuzzer: %s\n", g_target->error().c_str());
        std::abort();
    }
    // At the end of the run the server stops in order, so no engine thread outlives the program's globals.
    std::atexit([] { g_target->stop(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 256 * 1024)
        return 0;
    const bool loggedIn = (data[0] & 1) != 0;
    vantrell::test::Initiator initiator(5000);
    if (!initiator.connect(g_target->port())) {
        std::fprintf(stderr, "pdu_fuzzer: cannot connect\n");
        std::abort();
    }
    if (loggedIn && !initiator.login(g_targetName)) {
        std::fprintf(stderr, "pdu_fuzzer: login failed: %s\n", initiator.error().c_str());
        std::abort();
    }
    const int fd = initiator.fd();
    const bool sent = sendAllBytes(fd, data + 1, size - 1);
    (void)sent;
    shutdown(fd, SHUT_WR);
    if (!drainUntilClosed(fd, 20000)) {
        std::fprintf(stderr, "pdu_fuzzer: the target kept the connection open after the initiator's end\n");
        std::abort();
    }
    initiator.close();
    // The connection's threads and its session end on their own; wait for the live count.
    if (!g_target->server().liveCount().wait(20000)) {
        std::fprintf(stderr, "pdu_fuzzer: a connection or session did not end\n");
        std::abort();
    }
    return 0;
}
