// The service program's own shell subclass: its registration data and usage text, the body of the
// service (run) and its stop. ServiceApplication is one static object of the program (main.cpp).
#pragma once

#include "ntservice.h"

class ServiceApplication : public NtService {
public:
    ServiceApplication();
    ~ServiceApplication() override;

    const ServiceConfig& serviceConfig() override;
    // Prints the usage text to standard output.
    void usage() override;
    // The body of the service in both modes; the shell calls it on the main thread under the main
    // thread's fault handler. In console mode it registers consoleCtrlHandler; in service mode it
    // reports RUNNING once it listens. Returns the exit code.
    int run(int argc, char** argv) override;
    // NtService::stop (the watchdog), then stops the server when it exists.
    void stop() override;
    void pause() override {}
    void resume() override {}
    void shutdown() override {}

    // The console control handler: Ctrl+C, Ctrl+Break, close, log-off and shutdown stop the service;
    // called on the signal thread; true when the event was handled.
    static bool consoleCtrlHandler(int event);
};
