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

int workerBody(void* throwInstead)
{
    bool ok = runWorkerGuarded(
        [](void* p) {
            if (p)
                throw std::runtime_error("worker exception");
            vantrellTestFaultingFunction();
        },
        throwInstead);
    if (!ok)
        logLine(LC_SERVER, kLogAlways, "test worker: thread is terminated because of an exception.");
    return 0;
}

int unframedBody(void*)
{
    vantrellTestFaultingFunction();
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
    logLine(LC_SERVER, kLogAlways, "test run: mode=%s args=%s", isConsole() ? "console" : "service",
            joined.c_str());
    if (isConsole())
        setConsoleCtrlHandler(consoleCtrlHandler);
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
        else if (std::strcmp(a, "worker-fault") == 0 || std::strcmp(a, "worker-throw") == 0) {
            Thread worker;
            worker.start(0, workerBody, std::strcmp(a, "worker-throw") == 0 ? &g_hang : nullptr);
            worker.wait(30000);
            logLine(LC_SERVER, kLogAlways, "test run: still running after the worker");
            return 0;
        } else if (std::strcmp(a, "unframed-fault") == 0) {
            Thread worker;
            worker.start(0, unframedBody, nullptr);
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
