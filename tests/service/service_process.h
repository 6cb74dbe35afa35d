// Starts the built VantrellService in console mode for end-to-end tests: its configuration file
// and log in a temporary folder, its iSCSI port P and control port P+1 on 127.0.0.1.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantrell::test {

// The program folder of the build (VANTRELL_BIN_DIR from the test environment).
std::string programFolder();

// A fresh temporary folder, removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

struct ServiceOptions {
    std::string config;                              // text of vantrell.conf (a [parameters] header is not added)
    std::vector<std::string> extraArgs;              // run options placed before -c
    std::map<std::string, std::string> environment;  // added to the service's environment
    bool portArgument = true;                        // pass the port on the command line
    // When not 0: no file the service writes may grow past this many bytes (RLIMIT_FSIZE; SIGXFSZ is
    // ignored, so such a write fails with EFBIG as on a full disk).
    unsigned long long fileSizeLimit = 0;
    // When hard is not 0: the service starts with this descriptor limit (RLIMIT_NOFILE, soft and hard);
    // a hard limit above the test's own needs root.
    unsigned long long descriptorSoftLimit = 0;
    unsigned long long descriptorHardLimit = 0;
    // The program to start; empty: VantrellService of the build's program folder. A hard link to it in
    // the test's folder makes that folder the service's program folder (its plug-ins, its logs/).
    std::string program;
};

class ServiceProcess {
public:
    explicit ServiceProcess(const TempFolder& folder);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts the service and waits for the control banner. A port taken by someone else makes
    // the service fail to bind; then it is stopped and started again on other ports.
    bool start(const ServiceOptions& options);
    // SIGINT, then waits for the exit; returns the exit status (-1 when it had to be killed).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(40));
    // Waits for the process to end by itself; returns its exit status or -1 on time-out.
    int wait(std::chrono::milliseconds limit);
    bool running();

    int port() const { return port_; }
    int controlPort() const { return port_ + 1; }
    pid_t pid() const { return pid_; }
    std::string configPath() const { return folder_.file("vantrell.conf"); }
    // Everything the service wrote to its standard error (its log in console mode), then the log files
    // it wrote in logs/ of the folder (with -o, when the folder is its program folder).
    std::string log() const;
    // Waits until the log holds the text (bounded); true when it appeared.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    bool startOnce(const ServiceOptions& options, int port);
    const TempFolder& folder_;
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = 0;
    bool exited_ = false;
};

// Picks a port P such that P and P+1 can be bound on 127.0.0.1 right now (a hint only: the
// caller must handle a lost race).
int pickPortPair();

}  // namespace vantrell::test
