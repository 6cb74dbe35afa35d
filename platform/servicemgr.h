// The service-manager layer: what the service shell asks of the system's service manager, with one
// implementation on systemd. Results are the system's Windows error numbers (0 = success):
//   1056 the service is already running      1060 no such service
//   1062 the service is not running          1066 the manager refused the request (its tool failed)
//   1073 the service already exists          others: a file or start failure, mapped from errno
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

constexpr int kErrorServiceAlreadyRunning = 1056;
constexpr int kErrorServiceDoesNotExist = 1060;
constexpr int kErrorServiceNotActive = 1062;
constexpr int kErrorServiceSpecific = 1066;
constexpr int kErrorServiceExists = 1073;

enum class ServiceState { Stopped, StartPending, StopPending, Running, Unknown };

// A service name becomes a file name and a command argument: [A-Za-z0-9_.@-], 1 to 200 characters.
constexpr size_t kServiceNameMax = 200;
bool isValidServiceName(const std::string& name);

struct ServiceDefinition {
    std::string name;
    std::string displayName;
    std::string description;
    std::string programPath;       // absolute
    std::string workingDirectory;  // the program folder
    std::string login;             // empty: the manager's default account
    uint32_t stopTimeoutSeconds = 40;
    // The descriptor limit of the service's processes (soft and hard), 0 for the manager's default:
    // each connection of the service takes about a dozen descriptors.
    uint64_t openFilesLimit = 1048576;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Can the manager be reached at all (OpenSCManager).
    virtual int open() = 0;
    // Is the service installed (OpenService).
    virtual int exists(const std::string& name) = 0;
    // Creates and enables the service (CreateService).
    virtual int create(const ServiceDefinition& definition) = 0;
    // Stores the command line block (NUL-terminated strings and a final NUL) read back at service start.
    virtual int storeCommandLine(const std::string& name, const std::string& block) = 0;
    // The stored command line, one string per argument; none when nothing is stored.
    virtual std::vector<std::string> readCommandLine(const std::string& name) = 0;
    virtual int start(const std::string& name) = 0;
    virtual int stop(const std::string& name) = 0;
    virtual int remove(const std::string& name) = 0;
    virtual int query(const std::string& name, ServiceState* state) = 0;
};

struct SystemdSettings {
    std::string unitDir = "/etc/systemd/system";
    std::string parametersDir = "/etc/vantrell/services";
    std::string systemctl = "/usr/bin/systemctl";
    // The defaults, overridden by VANTRELL_UNIT_DIR, VANTRELL_PARAMETERS_DIR and VANTRELL_SYSTEMCTL.
    static SystemdSettings fromEnvironment();
};

// Units are "<unit dir>/<name>.service"; the command line is "<parameters dir>/<name>.cmdline".
std::unique_ptr<ServiceManager> makeSystemdServiceManager(const SystemdSettings& settings);

// The unit file text for a definition (Type=notify); empty when a value cannot be written safely
// (a control character in a path or the display name, a login outside the service-name characters).
std::string systemdUnitText(const ServiceDefinition& definition);

}  // namespace platform
