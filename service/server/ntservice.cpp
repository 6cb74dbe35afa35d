/*
 * Runs the program under the service manager or in a console, and installs, starts, stops and
 * uninstalls it, as the command line says. NtService::main parses the arguments into members and
 * hands over to one method per verb; the management verbs work through a ServiceManager, the two
 * running modes call run through callRun. Control requests arrive as signals on a separate thread,
 * so the status fields are guarded by m_statusLock. The event m_stopped ties a stop together: stop
 * starts a watchdog thread that ends the process unless the event is set in time.
 */
#include "ntservice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "crashdump.h"
#include "log.h"
#include "platform/programpath.h"
#include "platform/sdnotify.h"
#include "syserror.h"

namespace {

// The number whose system text runService logs when it was not started by a service manager.
constexpr int kErrorFailedServiceControllerConnect = 1063;
// Linux refuses thread stacks below PTHREAD_STACK_MIN; the 4096 bytes asked for are raised to it.
const size_t kWatchdogStack = std::max<size_t>(4096, PTHREAD_STACK_MIN);

// Atomic because setConsoleCtrlHandler may store it while consoleSignal reads it on the signal
// thread.
std::atomic<ConsoleCtrlHandler> g_consoleHandler{nullptr};

bool isHelpArgument(const char* a)
{
    if (std::strcmp(a, "--help") == 0)
        return true;
    // The length test admits just -?, -h, /? and /h; a longer argument such as -host is left for
    // the other options.
    return std::strlen(a) == 2 && (a[0] == '-' || a[0] == '/') && (a[1] == '?' || a[1] == 'h');
}

// The product is computed in 32 bits, so ms may be at most 4294967.
void sleepMs(uint32_t ms)
{
    usleep(useconds_t(ms) * 1000);
}

// Logs a failed manager call as "*ERROR* <call> failed: <reason>."; false, for the caller to return on.
bool callFailed(const char* call, int rc)
{
    // The number passed in is one that formatSystemError understands, so errno values have to be
    // converted before they come here.
    logLine(LC_NTSRV, kLogAlways, "*ERROR* %s failed: %s.", call, formatSystemError(rc).text());
    return false;
}

// Opens the service manager; false, with the failure logged, when it cannot be.
bool openManager(platform::ServiceManager& mgr)
{
    if (int rc = mgr.open())
        return callFailed("OpenSCManager", rc);
    return true;
}

// Opens the service manager and checks that the service name is installed; false, logged, if not.
bool openService(platform::ServiceManager& mgr, const std::string& name)
{
    if (!openManager(mgr))
        return false;
    if (int rc = mgr.exists(name))
        return callFailed("OpenService", rc);
    return true;
}

// After a start or stop request: waits the first poll interval, then polls the service's state while it
// is pending. The state last read is in *state (Unknown when none was); returns the last query's result.
int waitWhilePending(platform::ServiceManager& mgr, const std::string& name, platform::ServiceState pending,
                     platform::ServiceState* state, uint32_t firstMs, uint32_t intervalMs)
{
    sleepMs(firstMs);
    *state = platform::ServiceState::Unknown;
    // The loop ends with a failed query or with a state other than the pending one. The caller
    // judges success by *state and needs the result only to explain a failure.
    int last = 0;
    while ((last = mgr.query(name, state)) == 0 && *state == pending)
        sleepMs(intervalMs);
    return last;
}

// The texts are systemd notification variables, one per line. The one for a pending start is left
// open at its end: setStatus appends the time in microseconds.
const char* stateText(uint32_t state)
{
    switch (state) {
    case SERVICE_START_PENDING: return "STATUS=Starting...\nEXTEND_TIMEOUT_USEC=";
    case SERVICE_RUNNING: return "READY=1\nSTATUS=Running";
    case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=Stopping...";
    case SERVICE_STOPPED: return "STATUS=Stopped";
    case SERVICE_PAUSE_PENDING: return "STATUS=Pausing...";
    case SERVICE_CONTINUE_PENDING: return "STATUS=Continuing...";
    case SERVICE_PAUSED: return "STATUS=Paused";
    default: return "STATUS=";
    }
}

}  // namespace

// A null handler removes the current one; consoleSignal then falls back to the signal's default
// action.
void setConsoleCtrlHandler(ConsoleCtrlHandler handler)
{
    g_consoleHandler.store(handler);
}

// Splits the arguments into service options and the rest, which is kept in order for run behind
// the program name. Among several verbs the last one counts. Parsing ends with usage set at a help
// argument or at an option whose value is missing.
ServiceCommandLine parseServiceCommandLine(int argc, char** argv)
{
    ServiceCommandLine cl;
    cl.runArgs.push_back(argc > 0 && argv[0] ? argv[0] : "");
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (isHelpArgument(a)) {
            cl.usage = true;
            return cl;
        }
        // Options with a value only point these at their fields; the code after the chain then
        // takes the next argument for all of them. Null means that the argument had no value to
        // fetch.
        std::string* value = nullptr;
        bool* given = nullptr;
        if (std::strcmp(a, "--console") == 0)
            cl.verb = ServiceVerb::Console;
        else if (std::strcmp(a, "--install") == 0)
            cl.verb = ServiceVerb::Install;
        else if (std::strcmp(a, "--uninstall") == 0)
            cl.verb = ServiceVerb::Uninstall;
        else if (std::strcmp(a, "--start") == 0)
            cl.verb = ServiceVerb::Start;
        else if (std::strcmp(a, "--stop") == 0)
            cl.verb = ServiceVerb::Stop;
        else if (std::strcmp(a, "--login") == 0)
            value = &cl.login, given = &cl.loginGiven;
        else if (std::strcmp(a, "--name") == 0)
            value = &cl.name, given = &cl.nameGiven;
        else if (std::strcmp(a, "--display") == 0)
            value = &cl.display, given = &cl.displayGiven;
        else if (std::strcmp(a, "--password") == 0) {
            // The value is skipped and never kept: systemd has no account passwords.
            if (i + 1 >= argc) {
                cl.usage = true;
                return cl;
            }
            ++i;
            cl.passwordGiven = true;
        } else
            cl.runArgs.push_back(a);
        if (value) {
            // The next argument is taken as it stands, so after --name even -h is a name and not a
            // call for help.
            if (i + 1 >= argc) {
                cl.usage = true;
                return cl;
            }
            *value = argv[++i];
            *given = true;
        }
    }
    return cl;
}

NtService* NtService::ms_instance = nullptr;

// The static handlers rely on a single instance, hence the assertion. The environment variable
// replaces the watchdog time in milliseconds; unset or empty keeps the default, and text that is
// not a number gives 0.
NtService::NtService()
{
    VANTRELL_ASSERT(!ms_instance);
    ms_instance = this;
    if (const char* v = std::getenv("VANTRELL_STOP_WATCHDOG_MS"); v && *v)
        m_watchdogMs = uint32_t(std::strtoul(v, nullptr, 10));
}

NtService::~NtService()
{
    // The signal thread calls into this object, so it is stopped before the members go away.
    m_signals.stop();
    if (ms_instance == this)
        ms_instance = nullptr;
}

void NtService::setServiceManager(std::unique_ptr<platform::ServiceManager> manager)
{
    m_manager = std::move(manager);
}

// The systemd manager is created on first use, so one passed to setServiceManager beforehand takes
// its place and the environment is not read.
platform::ServiceManager& NtService::manager()
{
    if (!m_manager)
        m_manager = platform::makeSystemdServiceManager(platform::SystemdSettings::fromEnvironment());
    return *m_manager;
}

// The given flags decide, not the texts: an explicitly empty --name does not fall back to the
// configured name but goes on to the check in main.
void NtService::applyCommandLine(const ServiceCommandLine& cl)
{
    m_config = serviceConfig();
    m_name = cl.nameGiven ? cl.name : m_config.name;
    m_display = cl.displayGiven ? cl.display : m_config.displayName;
    m_login = cl.login;
    m_passwordGiven = cl.passwordGiven;
    m_runArgs = cl.runArgs;
}

int NtService::main(int argc, char** argv)
{
    ServiceCommandLine cl = parseServiceCommandLine(argc, argv);
    if (cl.usage) {
        usage();
        return 0;
    }
    applyCommandLine(cl);
    // The name is checked before any verb runs, because each of them works with m_name from here
    // on.
    if (!platform::isValidServiceName(m_name)) {
        logLine(LC_NTSRV, kLogAlways,
                "*ERROR* Invalid service name '%s': use 1 to %zu letters, digits and the characters _ . @ -.",
                m_name.c_str(), platform::kServiceNameMax);
        return 1;
    }
    switch (cl.verb) {
    case ServiceVerb::Console: return runConsole();
    case ServiceVerb::Install: return install();
    case ServiceVerb::Uninstall: return uninstall();
    case ServiceVerb::Start: return startService();
    case ServiceVerb::Stop: return stopService();
    case ServiceVerb::Service: break;
    }
    return runService();
}

// args is taken by value and lives until run returns, so the pointers in argv stay valid and run
// may write to the strings. As for a C main, argv ends with a null pointer that argc does not
// count.
int NtService::callRun(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // runMainThreadGuarded takes a plain function and one pointer, so the call's data travels in
    // this struct. It can live on the stack because the result is only there once run is over.
    struct Call {
        NtService* self;
        int argc;
        char** argv;
    } call{this, int(args.size()), argv.data()};
    return runMainThreadGuarded(
        [](void* p) {
            auto* c = static_cast<Call*>(p);
            return c->self->run(c->argc, c->argv);
        },
        &call);
}

// Records the state and reports it to the service manager; false means that the report failed,
// though the fields are already changed. SERVICE_STOPPED also sets m_stopped, which releases the
// watchdog, and any other state resets it.
bool NtService::setStatus(uint32_t state, uint32_t waitHint, uint32_t serviceExitCode)
{
    // The lock is recursive because controlHandler calls in with it already held.
    std::lock_guard<std::recursive_mutex> lock(m_statusLock);
    m_currentState = state;
    m_controlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    m_win32ExitCode = serviceExitCode ? platform::kErrorServiceSpecific : 0;
    m_serviceExitCode = serviceExitCode;
    // Pending states get a new, higher number with each call, so that two reports in a row show
    // progress; in the settled states running and stopped it is 0.
    m_checkPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : m_checkPointCounter++;
    m_waitHint = waitHint;
    if (state == SERVICE_STOPPED)
        m_stopped.set();
    else
        m_stopped.reset();
    // In console mode there is no manager to tell, but the fields and the event above are still
    // kept up to date.
    if (m_console)
        return true;
    std::string text = stateText(state);
    // A hint of 3000 ms becomes EXTEND_TIMEOUT_USEC=3000000. The 64-bit product keeps large hints
    // from overflowing.
    if (state == SERVICE_START_PENDING)
        text += std::to_string(uint64_t(waitHint) * 1000);
    if (!platform::sdNotify(text.c_str())) {
        logLine(LC_NTSRV, kLogAlways, "*ERROR* SetServiceStatus failed: %s.",
                formatSystemError(systemErrorFromErrno(errno)).text());
        return false;
    }
    return true;
}

// Runs on the signal thread in service mode, through serviceSignal. For stop, pause and continue
// the pending state is recorded first, so that it is already in place when the method for the
// request begins.
void NtService::controlHandler(uint32_t control)
{
    VANTRELL_ASSERT(ms_instance);
    switch (control) {
    case SERVICE_CONTROL_STOP:
        logLine(LC_NTSRV, kLogAlways, "Got SERVICE_CONTROL_STOP signal.");
        setRecordedState(SERVICE_STOP_PENDING);
        stop();
        break;
    case SERVICE_CONTROL_PAUSE:
        logLine(LC_NTSRV, kLogAlways, "Got SERVICE_CONTROL_PAUSE signal.");
        setRecordedState(SERVICE_PAUSE_PENDING);
        pause();
        break;
    case SERVICE_CONTROL_CONTINUE:
        logLine(LC_NTSRV, kLogAlways, "Got SERVICE_CONTROL_CONTINUE signal.");
        setRecordedState(SERVICE_CONTINUE_PENDING);
        resume();
        break;
    case SERVICE_CONTROL_INTERROGATE:
        logLine(LC_NTSRV, kLogAlways, "Got SERVICE_CONTROL_INTERROGATE signal.");
        {
            // The lock is held around the call so that state and exit code are repeated as a pair;
            // otherwise another thread could change them between the reading and the report.
            std::lock_guard<std::recursive_mutex> lock(m_statusLock);
            setStatus(m_currentState, 3000, m_serviceExitCode);
        }
        break;
    case SERVICE_CONTROL_SHUTDOWN:
        logLine(LC_NTSRV, kLogAlways, "Got SERVICE_CONTROL_SHUTDOWN signal.");
        shutdown();
        break;
    default:
        logLine(LC_NTSRV, kLogAlways, "*ERROR* Got invalid control signal %d.", int(control));
        break;
    }
}

// Changes the state alone: nothing is reported, and m_stopped and the checkpoint keep their
// values, unlike with setStatus.
void NtService::setRecordedState(uint32_t state)
{
    std::lock_guard<std::recursive_mutex> lock(m_statusLock);
    m_currentState = state;
}

// Announces the stop and starts the watchdog, then returns without waiting for the service to end.
void NtService::stop()
{
    if (!m_console)
        setStatus(SERVICE_STOP_PENDING, 3000);
    Thread watchdog;
    if (!watchdog.start(kWatchdogStack, watchdogThreadProc, this)) {
        logLine(LC_NTSRV, kLogAlways, "watchdog: Cannot start watchdog thread: %s.",
                formatSystemError(systemErrorFromErrno(errno)).text());
        // Without a watchdog nothing would limit the stop, so the process ends at once. _exit runs
        // no destructors or exit handlers, which could block on threads that are still at work.
        _exit(0);
    }
}

// Waits for m_stopped, which setStatus or runConsole sets once run has returned. If the time runs
// out, the process is ended from here, with exit status 0.
int NtService::watchdogThreadProc(void* arg)
{
    VANTRELL_ASSERT(ms_instance);
    auto* self = static_cast<NtService*>(arg);
    if (!self->m_stopped.wait(self->m_watchdogMs)) {
        logLine(LC_NTSRV, kLogAlways, "watchdog: Failed to stop the service.");
        _exit(0);
    }
    return 0;
}

// The signals handled here must match the list that serviceMain passes to m_signals.start.
void NtService::serviceSignal(int signo, void* arg)
{
    auto* self = static_cast<NtService*>(arg);
    if (signo == SIGTERM)
        self->controlHandler(SERVICE_CONTROL_STOP);
    else if (signo == SIGUSR1)
        self->controlHandler(SERVICE_CONTROL_INTERROGATE);
}

void NtService::consoleSignal(int signo, void*)
{
    // Of the signals that runConsole asks for, SIGTERM is the one left for the last case.
    int event = signo == SIGINT    ? CTRL_C_EVENT
                : signo == SIGQUIT ? CTRL_BREAK_EVENT
                : signo == SIGHUP  ? CTRL_CLOSE_EVENT
                                   : CTRL_SHUTDOWN_EVENT;
    // The pointer is read once, so that the test and the call use the same handler even if it is
    // replaced in between.
    ConsoleCtrlHandler handler = g_consoleHandler.load();
    if (handler && handler(event))
        return;
    // Nobody handled it: the signal's default action, as for any console program.
    signal(signo, SIG_DFL);
    // A blocked signal would only stay pending after raise, so it is unblocked in this thread
    // first; then the default action takes effect.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
}

int NtService::runService()
{
    logLine(LC_NTSRV, 0, "Staring in service mode...");
    // The notification socket comes from systemd, so without it the program was started by hand
    // and no status could be reported.
    if (!platform::notifySocketConfigured()) {
        logLine(LC_NTSRV, kLogAlways, "*ERROR* StartServiceCtrlDispatcher failed: %s.",
                formatSystemError(kErrorFailedServiceControllerConnect).text());
        return 1;
    }
    // serviceMain assigns argv[0] to m_name, so it is given a copy and not a pointer into m_name
    // itself.
    std::string name = m_name;
    char* argv[] = {name.data(), nullptr};
    serviceMain(1, argv);
    // The signal thread is stopped before the exit code is read, so no control request can change
    // the status any more.
    m_signals.stop();
    // The exit status carries the service's result to the manager.
    std::lock_guard<std::recursive_mutex> lock(m_statusLock);
    return int(m_serviceExitCode);
}

void NtService::serviceMain(int argc, char** argv)
{
    VANTRELL_ASSERT(ms_instance);
    if (argc > 0 && argv[0])
        m_name = argv[0];
    // The control handler: requests arrive as signals on one thread.
    if (!m_signals.running() && !m_signals.start({SIGTERM, SIGUSR1}, serviceSignal, this)) {
        logLine(LC_NTSRV, kLogAlways, "*ERROR* RegisterServiceCtrlHandler failed: %s.",
                formatSystemError(systemErrorFromErrno(errno)).text());
        return;
    }
    // If the pending start cannot be reported, run is skipped and result stays 0; the stopped
    // state is set all the same.
    int result = 0;
    if (setStatus(SERVICE_START_PENDING, 3000))
        result = callRun(manager().readCommandLine(m_name));
    setStatus(SERVICE_STOPPED, 3000, uint32_t(result));
}

int NtService::runConsole()
{
    logLine(LC_NTSRV, 0, "Staring in console mode...");
    // This is set before signals and run begin, because stop and setStatus use it to decide
    // whether to report to the service manager.
    m_console = true;
    m_stopped.reset();
    if (!m_signals.running() && !m_signals.start({SIGINT, SIGQUIT, SIGHUP, SIGTERM}, consoleSignal, this))
        logLine(LC_NTSRV, kLogAlways, "*ERROR* Cannot take the console control signals: %s.",
                formatSystemError(systemErrorFromErrno(errno)).text());
    int result = callRun(m_runArgs);
    // Releases a watchdog that a stop may have started; otherwise it would end the process when
    // its time runs out.
    m_stopped.set();
    m_signals.stop();
    return result;
}

int NtService::install()
{
    logLine(LC_NTSRV, 0, "Installing '%s' service...", m_name.c_str());
    // All checks of the arguments come before the manager is opened, so a refused installation
    // leaves nothing behind.
    if (m_passwordGiven) {
        logLine(LC_NTSRV, kLogAlways,
                "*ERROR* --password is not supported: systemd runs the service under the --login account "
                "without a password. The service is not installed.");
        return 1;
    }
    // An empty login is allowed and passed on as it is.
    if (!m_login.empty() && !platform::isValidServiceName(m_login)) {
        logLine(LC_NTSRV, kLogAlways,
                "*ERROR* Invalid service account name '%s': use letters, digits and the characters _ . @ -.",
                m_login.c_str());
        return 1;
    }
    std::string path = platform::programPath();
    if (path.empty()) {
        logLine(LC_NTSRV, kLogAlways, "*ERROR* GetModuleFileName failed: %s.",
                formatSystemError(systemErrorFromErrno(errno)).text());
        return 1;
    }
    // The command line is stored as strings that each end in a zero, with one more zero to close
    // the list. A path of 8 characters and the argument -x take 9 + 3 + 1 = 13 bytes. The first
    // run argument is replaced by the program's path, so the loop starts at 1.
    std::string block = path;
    block += '\0';
    for (size_t i = 1; i < m_runArgs.size(); ++i) {
        block += m_runArgs[i];
        block += '\0';
    }
    // The size is compared before the closing zero is added, so that zero is not counted against
    // the limit.
    if (block.size() > kStoredCommandLineMax) {
        logLine(LC_NTSRV, kLogAlways,
                "*ERROR* The service arguments do not fit in the stored command line (%zu of at most %zu "
                "bytes). The service is not installed.",
                block.size(), kStoredCommandLineMax);
        return 1;
    }
    block += '\0';

    platform::ServiceManager& mgr = manager();
    if (!openManager(mgr))
        return 1;
    platform::ServiceDefinition d;
    d.name = m_name;
    d.displayName = m_display;
    d.description = m_config.description;
    d.programPath = path;
    d.workingDirectory = platform::programFolder();
    d.login = m_login;
    // The watchdog time is rounded up to seconds and 7 are added: 1500 ms give 2 + 7 = 9. The
    // manager thus waits longer than the watchdog, which gets to act first.
    d.stopTimeoutSeconds = (m_watchdogMs + 999) / 1000 + 7;
    if (int rc = mgr.create(d)) {
        callFailed("CreateService", rc);
        return 1;
    }
    if (int rc = mgr.storeCommandLine(m_name, block)) {
        logLine(LC_NTSRV, kLogAlways, "*ERROR* Cannot set the parameters of the service: %s.",
                formatSystemError(rc).text());
        return 1;
    }
    logLine(LC_NTSRV, 0, "'%s' service has been installed successfully.", m_name.c_str());
    return 0;
}

int NtService::startService()
{
    logLine(LC_NTSRV, 0, "Starting '%s' service...", m_name.c_str());
    platform::ServiceManager& mgr = manager();
    if (!openService(mgr, m_name))
        return 1;
    int rc = mgr.start(m_name);
    // A service that is already running counts as success, with no waiting.
    if (rc == platform::kErrorServiceAlreadyRunning) {
        logLine(LC_NTSRV, 0, "'%s' service is already running.", m_name.c_str());
        return 0;
    }
    if (rc) {
        callFailed("StartService", rc);
        return 1;
    }
    platform::ServiceState state;
    waitWhilePending(mgr, m_name, platform::ServiceState::StartPending, &state, m_pollFirstMs, m_pollIntervalMs);
    // The state alone decides: if no query succeeded it is Unknown, which is reported as a
    // failure.
    if (state == platform::ServiceState::Running) {
        logLine(LC_NTSRV, 0, "'%s' service has been started successfully.", m_name.c_str());
        return 0;
    }
    logLine(LC_NTSRV, kLogAlways, "*ERROR* Failed to start '%s' service.", m_name.c_str());
    return 1;
}

int NtService::stopService()
{
    logLine(LC_NTSRV, 0, "Stopping '%s' service...", m_name.c_str());
    platform::ServiceManager& mgr = manager();
    if (!openService(mgr, m_name))
        return 1;
    int rc = mgr.stop(m_name);
    // A service that is not active counts as stopped; uninstall relies on this for services that
    // are not running.
    if (rc == platform::kErrorServiceNotActive) {
        logLine(LC_NTSRV, 0, "'%s' service has not beed started.", m_name.c_str());
        return 0;
    }
    if (rc) {
        callFailed("ControlService", rc);
        return 1;
    }
    platform::ServiceState state;
    int last = waitWhilePending(mgr, m_name, platform::ServiceState::StopPending, &state, m_pollFirstMs,
                                m_pollIntervalMs);
    if (state == platform::ServiceState::Stopped) {
        logLine(LC_NTSRV, 0, "'%s' service has been stopped successfully.", m_name.c_str());
        return 0;
    }
    logLine(LC_NTSRV, kLogAlways, "*ERROR* Failed to stop '%s' service: %s.", m_name.c_str(),
            formatSystemError(last).text());
    return 1;
}

int NtService::uninstall()
{
    // The service has to be stopped before it is removed. If that fails, the installation is left
    // as it is, and stopService has already logged the reason.
    if (stopService() != 0)
        return 1;
    logLine(LC_NTSRV, 0, "Uninstalling '%s' service...", m_name.c_str());
    platform::ServiceManager& mgr = manager();
    if (!openService(mgr, m_name))
        return 1;
    if (int rc = mgr.remove(m_name)) {
        logLine(LC_NTSRV, kLogAlways, "*ERROR* Failed to uninstall '%s' service: %s.", m_name.c_str(),
                formatSystemError(rc).text());
        return 1;
    }
    logLine(LC_NTSRV, 0, "'%s' service has been uninstalled successfully.", m_name.c_str());
    return 0;
}
