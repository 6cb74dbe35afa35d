// The body of the service: run options, log file, server and configuration, the one-instance mutex,
// device discovery, control listener and the accept loop; then the stop sequence.
#include "application.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "confcommands.h"
#include "confdocument.h"
#include "confelement.h"
#include "confvariables.h"
#include "controlconnection.h"
#include "log.h"
#include "platform/namedmutex.h"
#include "platform/programpath.h"
#include "platform/spawn.h"
#include "runoptions.h"
#include "server.h"
#include "sptidevice.h"
#include "syserror.h"
#include "telnetlistener.h"

namespace {

// The port is appended to this id, so the one-instance rule holds per port, not per machine.
const char* const kInstanceMutexId = "{B21A03F2-53F3-48F0-9611-06A6FE525B69}";
constexpr uint32_t kShutdownWaitMs = 10000;

// Held until the process ends.
platform::NamedMutex g_instanceMutex;

// Calls the virtual stop(), so for this application the server is stopped too, not just the
// service state changed.
void requestStop()
{
    if (NtService* service = NtService::instance())
        service->stop();
}

void printBanner()
{
    std::printf("\n%s\n\n", kControlBanner);
    std::fflush(stdout);
    logLine(LC_SERVER, kLogAlways, "Unlimited number of clients allowed.");
}

// Applies the pending variables of the parameters section (the port must be known before the
// one-instance check, and that comes before plug-ins and devices).
void applyParameters(ConfDocument& document, iScsiServer* server)
{
    ConfSection* section = document.findSection("parameters");
    if (!section)
        return;
    for (ConfElement* element : section->elements().items<ConfElement>()) {
        // Elements that are not variables, or not pending, are passed over here; run() applies the
        // whole document later.
        if (element->kind() != CONF_VARIABLE || !element->isPending())
            continue;
        String message;
        element->apply(server, message);
    }
}

// Each connection takes about a dozen descriptors (its socket, the events and timers of its threads and
// of its session): the soft limit a service inherits (1024 under systemd) would let a few dozen idle
// connections stop every login. The hard limit is the administrator's ceiling, so the soft one is raised
// to it.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const unsigned long long before = limit.rlim_cur;
    if (limit.rlim_cur >= limit.rlim_max) {
        logLine(LC_SERVER, 0, "Descriptor limit: %llu.", before);
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        logLine(LC_SERVER, kLogAlways, "*ERROR* Cannot raise the descriptor limit from %llu to %llu: %s.", before,
                static_cast<unsigned long long>(limit.rlim_max), formatSystemError(systemErrorFromErrno(errno)).text());
        return;
    }
    logLine(LC_SERVER, 0, "Descriptor limit raised from %llu to %llu.", before,
            static_cast<unsigned long long>(limit.rlim_max));
}

uint32_t millisecondsFromEnvironment(const char* name, uint32_t value)
{
    if (const char* v = std::getenv(name); v && *v)
        return uint32_t(std::strtoul(v, nullptr, 10));
    return value;
}

// The control port's limits; tests shorten them through the environment.
ControlLimits controlLimits()
{
    ControlLimits limits;
    limits.firstLineTimeoutMs = millisecondsFromEnvironment("VANTRELL_CONTROL_LINE_TIMEOUT_MS", limits.firstLineTimeoutMs);
    limits.logonDelayMs = millisecondsFromEnvironment("VANTRELL_LOGON_DELAY_MS", limits.logonDelayMs);
    return limits;
}

}  // namespace

ServiceApplication::ServiceApplication() = default;
ServiceApplication::~ServiceApplication() = default;

// Handles the five stop events and returns false for others, which leaves them unhandled.
bool ServiceApplication::consoleCtrlHandler(int event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return false;
    }
    logLine(LC_SERVER, kLogAlways, "Got %d control signal. Stopping...", event);
    // The qualified call runs the base version and not the override, since the server is stopped
    // below.
    if (NtService* service = NtService::instance())
        service->NtService::stop();
    ServiceValues& values = serviceValues();
    std::lock_guard<std::recursive_mutex> guard(values.lock);
    // The flag is set even when there is no server yet; run() checks it under the same lock when
    // it publishes the server, so an early stop is not lost.
    values.stopRequested = true;
    if (values.server)
        values.server->stop();
    return true;
}

void ServiceApplication::stop()
{
    NtService::stop();
    ServiceValues& values = serviceValues();
    std::lock_guard<std::recursive_mutex> guard(values.lock);
    values.stopRequested = true;
    if (values.server)
        values.server->stop();
}

int ServiceApplication::run(int argc, char** argv)
{
    ServiceValues& values = serviceValues();
    values.startTime = std::chrono::steady_clock::now();
    printBanner();

    values.programFolder = platform::programFolder();
    if (values.programFolder.empty() || values.programFolder.back() != '/')
        values.programFolder.push_back('/');

    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    if (args.empty())
        args.push_back(platform::programPath());

    if (isConsole()) {
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] != "-d")
                continue;
            logLine(LC_NTSRV, 0, "Detaching console...");
            std::vector<std::string> copy = detachedArguments(args);
            copy[0] = platform::programPath();
            int rc = platform::startDetached(copy[0], copy);
            if (rc != 0)
                logLine(LC_NTSRV, kLogAlways, "CreateProcess failed: %s.",
                        formatSystemError(systemErrorFromErrno(rc)).text());
            return 0;
        }
    }

    RunOptions options = parseRunOptions(args, isConsole());
    if (options.usage) {
        usage();
        return 0;
    }
    ConfVariables& variables = ConfVariables::instance();
    if (options.confGiven)
        values.confFileName = options.confFileName;
    if (options.logLevel >= 0) {
        setLogLevel(options.logLevel);
        variables.logLevelGiven = true;
    }
    if (options.logMaskGiven) {
        setLogMask(options.logMask);
        variables.logMaskGiven = true;
    }
    if (options.logPrefixGiven) {
        values.logPrefix = options.logPrefix;
        values.logPrefixGiven = true;
    }
    if (options.portGiven) {
        variables.port = options.port;
        variables.portGiven = true;
    }
    values.logToFile = options.logToFile;

    if (!isConsole() || options.logToFile) {
        if (chdir(values.programFolder.c_str()) != 0)
            logLine(LC_SERVER, kLogAlways, "*ERROR* Cannot change to the program folder '%s'.",
                    values.programFolder.c_str());
        mkdir(values.logFolder.c_str(), 0755);
        std::string name;
        const int64_t now = int64_t(time(nullptr));
        logLine(LC_SERVER, 0, "Opening log file '%s'.", (values.logFolder + logFileNameFor(values.logPrefix, now)).c_str());
        int fd = openLogFile(values.logFolder, values.logPrefix, now, name);
        if (fd < 0) {
            logLine(LC_SERVER, kLogAlways, "*ERROR* Failed to open log file '%s'.",
                    (values.logFolder + name).c_str());
        } else {
            dup2(fd, 2);
            ::close(fd);
            values.logFileName = name;
        }
    }

    raiseDescriptorLimit();
    if (isConsole())
        setConsoleCtrlHandler(consoleCtrlHandler);

    registerConfCommands();
    auto* server = new iScsiServer(values.confFileName.c_str());
    server->settings().programFolder.assignText(values.programFolder.c_str());
    copyConfSettings(server);
    auto* document = new ConfDocument(values.confFileName.c_str());
    {
        std::lock_guard<std::recursive_mutex> guard(values.lock);
        values.server = server;
        values.document = document;
        values.stopRequest = requestStop;
        if (values.stopRequested)
            server->stop();
    }
    {
        LockGuard guard(server->lock());
        document->read();
        applyParameters(*document, server);
    }
    int32_t port = variables.port.load();

    std::string mutexName = std::string(kInstanceMutexId) + "/" + std::to_string(port);
    if (g_instanceMutex.create(mutexName) != 0) {
        {
            std::lock_guard<std::recursive_mutex> guard(values.lock);
            values.server = nullptr;
            values.document = nullptr;
        }
        delete document;
        server->closeAllDevices();
        delete server;
        logLine(LC_NTSRV, kLogAlways, "*ERROR* Vantrell is already listening to port %d.", int(port));
        return 0;
    }

    {
        LockGuard guard(server->lock());
        document->apply(server);
    }
    iScsiSptiDevice::installProbe(*server);
    server->refreshDeviceList(true);

    auto* listener = new TelnetListener(server, port + 1, controlLimits());
    {
        std::lock_guard<std::recursive_mutex> guard(values.lock);
        values.listener = listener;
    }
    if (!isConsole())
        setStatus(SERVICE_RUNNING, 3000);

    String interfaceAddress;
    {
        LockGuard guard(server->lock());
        interfaceAddress = variables.interfaceAddress;
    }
    server->listenConnections(interfaceAddress.text(), port);

    // The stop sequence.
    if (!isConsole())
        setStatus(SERVICE_STOP_PENDING, 3000);
    bool listenerStopped = listener->stop();
    logLine(LC_SERVER, 0, "Timeout %d second(s)...", int(kShutdownWaitMs / 1000));
    if (!server->liveCount().wait(kShutdownWaitMs)) {
        logLine(LC_SERVER, kLogAlways, "Wait for shutdown failed. Terminating....");
        std::fflush(nullptr);
        _exit(0);
    }
    logLine(LC_SERVER, 0, "Shutdown completed.");
    server->closeAllDevices();
    {
        std::lock_guard<std::recursive_mutex> guard(values.lock);
        values.listener = nullptr;
        values.server = nullptr;
        values.document = nullptr;
        values.stopRequest = nullptr;
    }
    // A listener whose threads did not end is left to them; the process ends soon.
    if (listenerStopped)
        delete listener;
    delete document;
    delete server;
    return 0;
}
