#include "inprocess_target.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "chap.h"
#include "log.h"
#include "device.h"
#include "plugin.h"
#include "server.h"
#include "sscdevice.h"
#include "target.h"

extern char** environ;

namespace vantrell::test {

InProcessTarget::InProcessTarget() : m_server(new iScsiServer("inprocess.conf"))
{
    const char* bin = std::getenv("VANTRELL_BIN_DIR");
    m_server->settings().programFolder.assignText(bin ? bin : ".");
    m_server->setHostName("testhost");
    // VANTRELL_TEST_LOGLEVEL raises the service log's level for a run by hand.
    if (const char* level = std::getenv("VANTRELL_TEST_LOGLEVEL"))
        setLogLevel(std::atoi(level));
}

InProcessTarget::~InProcessTarget()
{
    // The accept thread uses m_server through this object, so it has to be joined before the
    // delete; destroying a std::thread that is still joinable would also end the process.
    stop();
    delete m_server;
}

bool InProcessTarget::loadPlugin(const std::string& symlink, const std::string& module, const std::string& type,
                                 const Options& extra)
{
    auto* plugin = new iScsiPlugin(m_server, symlink.c_str());
    List options;
    options.insert(new NameValue(String("module"), String(module.c_str())));
    options.insert(new NameValue(String("symlink"), String(symlink.c_str())));
    options.insert(new NameValue(String("type"), String(type.c_str())));
    for (const auto& kv : extra)
        options.insert(new NameValue(String(kv.first.c_str()), String(kv.second.c_str())));
    uint32_t result = plugin->load(options);
    if (result != 0) {
        // The signed cast prints a code such as 0xFFFFFFFF as -1.
        m_error = "Failed to load " + module + " (error " + std::to_string(int32_t(result)) + ")";
        delete plugin;
        return false;
    }
    m_server->addPlugin(plugin);
    return true;
}

std::string InProcessTarget::addDevice(const std::string& name, const Options& extra)
{
    iScsiPlugin* plugin = m_server->findPluginByPrefix(name.c_str());
    if (!plugin) {
        m_error = "no plug-in for " + name;
        return "";
    }
    List options;
    for (const auto& kv : extra)
        options.insert(new NameValue(String(kv.first.c_str()), String(kv.second.c_str())));
    auto* device = new iScsiSscDevice(m_server, plugin, name.c_str(), &options);
    auto* target = new iScsiTarget(m_server, nullptr);
    // Held until the function returns, so the test open, the registration and the clean-up after a
    // failed open all happen under the server's lock.
    LockGuard guard(m_server->lock());
    if (!target->open(device)) {
        m_error = "Device test failed for '" + name + "'.";
        delete target;
        delete device;
        return "";
    }
    m_server->addDevice(device);
    return target->name().text();
}

bool InProcessTarget::loadSundrel()
{
    return loadPlugin("RamDrive", "Sundrel.so", "RAM disk");
}

std::string InProcessTarget::addRamDisk(const std::string& name, uint32_t sizeMb, const Options& extra)
{
    // The size comes first and the caller's options follow in their order; a "size" among them
    // would be a second entry, not a replacement.
    Options options{{"size", std::to_string(sizeMb)}};
    options.insert(options.end(), extra.begin(), extra.end());
    return addDevice(name, options);
}

void InProcessTarget::allow(const std::string& device, const std::string& localName, const std::string& localSecret,
                            const std::string& peerName, const std::string& peerSecret)
{
    // ChapEntry takes the peer's name and secret before the local ones, the reverse of this
    // method's own parameters.
    m_server->addPermission(new ChapEntry(device.c_str(), peerName.c_str(), peerSecret.c_str(), localName.c_str(),
                                          localSecret.c_str()));
}

bool InProcessTarget::start()
{
    // Port 0 lets the kernel pick a free port, so several servers can run side by side; the number
    // is known only once the listener is open.
    if (!m_server->openListener("127.0.0.1", 0)) {
        m_error = "listener failed";
        return false;
    }
    m_port = uint16_t(m_server->boundPort());
    m_running = true;
    m_accept = std::thread([this] { m_server->acceptLoop(); });
    return true;
}

bool InProcessTarget::stop()
{
    if (!m_running)
        return true;
    // Cleared first, so a later call, such as the destructor's after a test's own stop(), returns
    // at once.
    m_running = false;
    m_server->stop();
    if (m_accept.joinable())
        m_accept.join();
    // The last connection and session end on their own threads; wait for the live count. wait()
    // also lets the thread that set it leave the counter, so the server may be deleted afterwards.
    bool ended = m_server->liveCount().wait(10000);
    m_server->closeAllDevices();
    return ended;
}

int runProgram(const std::vector<std::string>& argv, std::string& output, int timeoutMs)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        output = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, size_t(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        output += "\n(killed after " + std::to_string(timeoutMs) + " ms)";
        return -1;
    }
    if (WIFSIGNALED(status))
        output += "\n(ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vantrell::test
