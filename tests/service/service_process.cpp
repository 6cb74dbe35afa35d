#include "service_process.h"

#include "control_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vantrell::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string programFolder()
{
    const char* dir = std::getenv("VANTRELL_BIN_DIR");
    if (!dir || !*dir)
        throw std::runtime_error("VANTRELL_BIN_DIR is not set");
    return dir;
}

TempFolder::TempFolder()
{
    std::string base = (fs::temp_directory_path() / "vantrell-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside base itself, so base holds the real name
    // afterwards.
    if (!mkdtemp(base.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = base;
}

TempFolder::~TempFolder()
{
    // With an error_code remove_all reports a failure instead of throwing, which a destructor must
    // not let out.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempFolder::write(const std::string& name, const std::string& text) const
{
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << text;
}

std::string TempFolder::read(const std::string& name) const
{
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// Tests a port by binding and closing at once, without listening. The address is expected in
// network byte order. SO_REUSEADDR keeps connections in TIME_WAIT from an earlier test from making
// the port look taken.
bool canBind(int port, in_addr_t address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = address;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int pickPortPair()
{
    // Process id and clock are mixed into the seed so that test programs running in parallel draw
    // different sequences. The generator is static, so later calls continue the sequence.
    static std::mt19937 random(static_cast<unsigned>(getpid()) * 2654435761u ^
                               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The upper bound leaves room for the control port: 59998 gives the pair 59998 and 59999.
    std::uniform_int_distribution<int> pick(20000, 59998);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = pick(random);
        if (canBind(port, htonl(INADDR_LOOPBACK)) && canBind(port + 1, htonl(INADDR_ANY)))
            return port;
    }
    throw std::runtime_error("no free port pair found");
}

ServiceProcess::ServiceProcess(const TempFolder& folder) : folder_(folder) {}

ServiceProcess::~ServiceProcess()
{
    // A child already reaped is left alone, since its pid may belong to another process by now.
    // Otherwise the waitpid after the kill keeps it from staying a zombie.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

bool ServiceProcess::start(const ServiceOptions& options)
{
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (startOnce(options, pickPortPair()))
            return true;
        // Another process took one of the ports between the check and the service's bind,
        // or the service did not come up: stop it and try other ports.
        // A parallel test's service that picked the same port may also hold its instance mutex.
        bool portLost = log().find("bind() failed") != std::string::npos ||
                        log().find("is already listening to port") != std::string::npos;
        if (running())
            stop(10s);
        // Other failures, such as a rejected configuration, would only repeat on new ports, so
        // they end the start at once.
        if (!portLost)
            return false;
    }
    return false;
}

bool ServiceProcess::startOnce(const ServiceOptions& options, int port)
{
    port_ = port;
    exited_ = false;
    folder_.write("vantrell.conf", options.config);
    std::vector<std::string> args{options.program.empty() ? programFolder() + "/VantrellService" : options.program,
                                  "--console"};
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    args.push_back("-c" + configPath());
    if (options.portArgument)
        args.push_back(std::to_string(port));

    std::string logPath = folder_.file("service.log");
    std::string outPath = folder_.file("stdout.txt");
    // The child truncates the log only once it runs: until then the wait below must not read the
    // previous attempt's "bind() failed" and give up on a service that has not started yet.
    ::unlink(logPath.c_str());
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        int err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (err < 0 || out < 0 || in < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Start-up discovery of pass-through devices never sees the host's devices in tests.
        setenv("VANTRELL_SCSI_DEVICES", "", 1);
        for (const auto& [name, value] : options.environment)
            setenv(name.c_str(), value.c_str(), 1);
        if (chdir(folder_.path().c_str()) != 0)
            _exit(127);
        if (options.fileSizeLimit != 0) {
            rlimit limit{rlim_t(options.fileSizeLimit), rlim_t(options.fileSizeLimit)};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(127);
        }
        if (options.descriptorHardLimit != 0) {
            rlimit limit{rlim_t(options.descriptorSoftLimit), rlim_t(options.descriptorHardLimit)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(127);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }

    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running())
            return false;
        if (log().find("bind() failed") != std::string::npos)
            return false;
        ControlClient client;
        if (client.connect(controlPort(), 200ms)) {
            std::string banner = client.readBanner();
            // Both listeners of this service bound: the banner came from its own control port.
            if (banner.find("Type a command or 'help' for more info.") != std::string::npos &&
                waitForLog("Waiting for a control connection at port", 5s) &&
                waitForLog("Waiting for a connection at port", 5s))
                return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool ServiceProcess::running()
{
    if (pid_ <= 0 || exited_)
        return false;
    // WNOHANG makes this a poll: 0 means still running, the pid means ended and reaped. The status
    // can be fetched only once, so it is kept in status_ for wait().
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        return false;
    }
    return true;
}

int ServiceProcess::wait(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
    if (pid_ <= 0)
        return -1;
    // A normal exit gives its own code; death by a signal gives 128 plus its number as in a shell,
    // so SIGKILL (9) gives 137.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int ServiceProcess::stop(std::chrono::milliseconds limit)
{
    // For a service that has already ended this returns its real exit status, and -1 if none was
    // started.
    if (!running())
        return wait(0ms);
    kill(pid_, SIGINT);
    int status = wait(limit);
    if (status < 0) {
        kill(pid_, SIGKILL);
        // Blocks without a limit, which is fine after SIGKILL, and collects the child before
        // exited_ is set.
        waitpid(pid_, &status_, 0);
        exited_ = true;
        return -1;
    }
    return status;
}

std::string ServiceProcess::log() const
{
    std::string text = folder_.read("service.log");
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder_.file("logs"), ec))
        if (entry.path().extension() == ".log")
            files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    for (const std::string& name : files)
        text += folder_.read("logs/" + name);
    return text;
}

bool ServiceProcess::waitForLog(const std::string& text, std::chrono::milliseconds limit) const
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Looks at least once, even with a limit of zero, and reads the whole log anew each time, so
    // text written before the call counts too.
    do {
        if (log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace vantrell::test
