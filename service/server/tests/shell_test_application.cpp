// A small ServiceApplication for the shell's process tests: it logs, waits for a stop request and
// returns; its run arguments ask for a hang, a fault or an exit code.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "application.h"
#include "crashdump.h"
#include "log.h"

namespace {

Event g_stopRequested{true, false};
bool g_hang = false;

extern "C" __attribute__((noinline)) void vantrellTestFaultingFunction()
{
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 42;
    munmap(page, 4096);
}

volatile long g_depthLimit = 1L << 40;

// Recurses until the stack's guard page faults; the fault is handled on the thread's alternate stack.
__attribute__((noinline)) long overflowStack(long depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth >= g_depthLimit)
        return frame[0];
    return overflowStack(depth + 1) + frame[0];
}

enum WorkerKind { kFault, kThrow, kOverflow };

int workerBody(void* kind)
{
    bool ok = runWorkerGuarded(
        [](void* p) {
            switch (*static_cast<WorkerKind*>(p)) {
            case kThrow: throw std::runtime_error("worker exception");
            case kOverflow: overflowStack(0); break;
            case kFault: vantrellTestFaultingFunction(); break;
            }
        },
        kind);
    if (!ok)
        logLine(LC_SERVER, kLogAlways, "test worker: thread is terminated because of an exception.");
    return 0;
}

int unframedBody(void* throwInstead)
{
    if (throwInstead)
        throw std::runtime_error("unframed exception");
    vantrellTestFaultingFunction();
    return 0;
}

// Workers that fault, started together; the dump lock writes their dumps one after the other.
int startWorkers(WorkerKind* kind, int count)
{
    Thread workers[2];
    for (int i = 0; i < count; ++i)
        workers[i].start(0, workerBody, kind);
    for (int i = 0; i < count; ++i)
        workers[i].wait(60000);
    logLine(LC_SERVER, kLogAlways, "test run: still running after the worker");
    return 0;
}

}  // namespace

ServiceApplication::ServiceApplication() = default;
ServiceApplication::~ServiceApplication() = default;

int ServiceApplication::run(int argc, char** argv)
{
    std::string joined;
    for (int i = 1; i < argc; ++i)
        joined += std::string(i > 1 ? "|" : "") + argv[i];
    // The handler first: the tests send their signal as soon as they read the line below.
    if (isConsole())
        setConsoleCtrlHandler(consoleCtrlHandler);
    logLine(LC_SERVER, kLogAlways, "test run: mode=%s args=%s", isConsole() ? "console" : "service",
            joined.c_str());
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "hang") == 0)
            g_hang = true;
        else if (std::strncmp(a, "exit=", 5) == 0)
            return std::atoi(a + 5);
        else if (std::strcmp(a, "main-fault") == 0)
            vantrellTestFaultingFunction();
        else if (std::strcmp(a, "trap") == 0)
            raise(SIGTRAP);
        else if (std::strcmp(a, "worker-fault") == 0) {
            static WorkerKind kind = kFault;
            return startWorkers(&kind, 1);
        } else if (std::strcmp(a, "two-worker-faults") == 0) {
            static WorkerKind kind = kFault;
            return startWorkers(&kind, 2);
        } else if (std::strcmp(a, "worker-throw") == 0) {
            static WorkerKind kind = kThrow;
            return startWorkers(&kind, 1);
        } else if (std::strcmp(a, "worker-overflow") == 0) {
            static WorkerKind kind = kOverflow;
            return startWorkers(&kind, 1);
        } else if (std::strcmp(a, "unframed-fault") == 0 || std::strcmp(a, "unframed-throw") == 0) {
            Thread worker;
            worker.start(0, unframedBody, std::strcmp(a, "unframed-throw") == 0 ? &g_hang : nullptr);
            worker.wait(30000);
            return 0;
        }
    }
    if (!isConsole())
        setStatus(SERVICE_RUNNING, 3000);
    g_stopRequested.wait(60000);
    for (int i = 0; g_hang && i < 1200; ++i)
        usleep(100000);  // an accept loop that does not return: the watchdog ends the process
    logLine(LC_SERVER, kLogAlways, "test run: returns");
    return 0;
}

void ServiceApplication::stop()
{
    NtService::stop();
    g_stopRequested.set();
}

bool ServiceApplication::consoleCtrlHandler(int event)
{
    switch (event) {
    case CTRL_C_EVENT: case CTRL_BREAK_EVENT: case CTRL_CLOSE_EVENT: case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        logLine(LC_SERVER, kLogAlways, "Got %d control signal. Stopping...", event);
        instance()->NtService::stop();
        g_stopRequested.set();
        return true;
    default:
        return false;
    }
}
