// The service shell: command-line verbs (console, install, uninstall, start, stop, help), the service
// main and status reports to the service manager (systemd, through the platform layer), control requests
// (signals taken on one thread), the stop watchdog, and the console control events.
//
// Threads: the main thread parses the command line and runs ServiceApplication::run; one signal thread
// delivers control requests (service mode) or console events (console mode); every stop request adds a
// watchdog thread. The stopped event is the only object the watchdog shares with the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/servicemgr.h"
#include "platform/signals.h"
#include "sync.h"

// The registration record that ServiceApplication::serviceConfig returns.
struct ServiceConfig {
    const char* name;
    const char* displayName;
    const char* description;
    uint32_t desiredAccess;
    uint32_t serviceType;
    uint32_t startType;
    uint32_t errorControl;
    const char* loadOrderGroup;
    uint32_t tagId;
    const char* dependencies;
};

// Service states and control codes as the service manager knows them.
enum : uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5,
    SERVICE_PAUSE_PENDING = 6,
    SERVICE_PAUSED = 7,
};
enum : uint32_t {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
};
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;

// Console control events, as signals arrive in console mode: SIGINT, SIGQUIT, SIGHUP, SIGTERM.
enum : int { CTRL_C_EVENT = 0, CTRL_BREAK_EVENT = 1, CTRL_CLOSE_EVENT = 2, CTRL_LOGOFF_EVENT = 5,
             CTRL_SHUTDOWN_EVENT = 6 };
// Returns true when it handled the event; an unhandled event ends the process by the signal's default.
using ConsoleCtrlHandler = bool (*)(int event);
// Registered by ServiceApplication::run in console mode; called on the signal thread.
void setConsoleCtrlHandler(ConsoleCtrlHandler handler);

// The command line as the shell reads it.
enum class ServiceVerb { Service, Console, Install, Uninstall, Start, Stop };
struct ServiceCommandLine {
    ServiceVerb verb = ServiceVerb::Service;
    bool usage = false;  // print the usage text and return 0
    bool nameGiven = false, displayGiven = false, loginGiven = false, passwordGiven = false;
    std::string name, display, login;
    std::vector<std::string> runArgs;  // the program path first, then every argument that is not a verb
};
ServiceCommandLine parseServiceCommandLine(int argc, char** argv);

// The size of the stored command line without its final NUL.
constexpr size_t kStoredCommandLineMax = 4095;

class NtService {
public:
    NtService();
    virtual ~NtService();
    NtService(const NtService&) = delete;
    NtService& operator=(const NtService&) = delete;

    virtual const ServiceConfig& serviceConfig() = 0;
    virtual void usage() = 0;
    virtual int run(int argc, char** argv) = 0;
    // Service mode: reports STOP_PENDING; always starts a watchdog that ends the process with code 0
    // when the stopped event is not set within the watchdog time (33 s).
    virtual void stop();
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void shutdown() = 0;

    static NtService* instance() { return ms_instance; }

    // The process's command line; returns the exit code.
    int main(int argc, char** argv);
    // Reports a state to the service manager (service mode) and sets the stopped event exactly when the
    // state is STOPPED; false after "*ERROR* SetServiceStatus failed: %s.".
    bool setStatus(uint32_t state, uint32_t waitHint = 3000, uint32_t serviceExitCode = 0);
    // The service's control handler (on the signal thread in service mode).
    void controlHandler(uint32_t control);
    // The service's main function as the dispatcher calls it; argv[0], when given, is the service name.
    void serviceMain(int argc, char** argv);

    bool isConsole() const { return m_console; }
    const std::string& serviceName() const { return m_name; }
    const std::string& displayName() const { return m_display; }
    uint32_t currentState() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_statusLock);
        return m_currentState;
    }
    uint32_t checkPoint() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_statusLock);
        return m_checkPoint;
    }
    Event& stoppedEvent() { return m_stopped; }

    // The verbs; each returns the process exit code.
    int runService();
    int runConsole();
    int install();
    int uninstall();
    int startService();
    int stopService();

    // The service manager (systemd from the environment's settings unless a test gives another).
    void setServiceManager(std::unique_ptr<platform::ServiceManager> manager);
    platform::ServiceManager& manager();
    // The watchdog time in milliseconds (33000; VANTRELL_STOP_WATCHDOG_MS for tests).
    void setWatchdogTimeout(uint32_t ms) { m_watchdogMs = ms; }
    // The pause before polling a start or stop (1000 ms), and the poll interval (100 ms).
    void setPollTimes(uint32_t firstMs, uint32_t intervalMs) { m_pollFirstMs = firstMs; m_pollIntervalMs = intervalMs; }

protected:
    void applyCommandLine(const ServiceCommandLine& commandLine);
    int callRun(std::vector<std::string> args);

private:
    void setRecordedState(uint32_t state);
    static int watchdogThreadProc(void* self);
    static void serviceSignal(int signo, void* self);
    static void consoleSignal(int signo, void* self);

    static NtService* ms_instance;

    std::vector<std::string> m_runArgs;
    bool m_console = false;
    bool m_passwordGiven = false;
    std::string m_name, m_display, m_login;

    // The status record, guarded by m_statusLock (the main thread and the signal thread report).
    mutable std::recursive_mutex m_statusLock;
    uint32_t m_currentState = SERVICE_STOPPED;
    uint32_t m_controlsAccepted = 0;
    uint32_t m_win32ExitCode = 0;
    uint32_t m_serviceExitCode = 0;
    uint32_t m_checkPoint = 0;
    uint32_t m_waitHint = 0;
    uint32_t m_checkPointCounter = 1;

    ServiceConfig m_config{};
    Event m_stopped{true, true};
    uint32_t m_watchdogMs = 33000;
    uint32_t m_pollFirstMs = 1000;
    uint32_t m_pollIntervalMs = 100;
    std::unique_ptr<platform::ServiceManager> m_manager;
    platform::SignalThread m_signals;
};
