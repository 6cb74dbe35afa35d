// An iSCSI target run inside the test process: the engine's server on 127.0.0.1 and a port the kernel
// chose, Sundrel.so loaded through the plug-in host, RAM disks exported as targets, the accept loop on a
// thread of its own. Stands in for the service program until its configuration commands exist.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class iScsiServer;
class ChapEntry;

namespace vantrell::test {

class InProcessTarget {
public:
    InProcessTarget();
    ~InProcessTarget();
    InProcessTarget(const InProcessTarget&) = delete;
    InProcessTarget& operator=(const InProcessTarget&) = delete;

    using Options = std::vector<std::pair<std::string, std::string>>;

    // The configuration's addplugin line: module (e.g. "Caskell.so") under symlink, which device names
    // begin with, with its type and further options in order; false with a reason in error().
    bool loadPlugin(const std::string& symlink, const std::string& module, const std::string& type,
                    const Options& options = {});
    // An `add` of a device of a loaded plug-in (found by the name's prefix) with its options: the device,
    // its target and the target's test open. The target's name, or "" with a reason in error().
    std::string addDevice(const std::string& name, const Options& options);

    // Loads Sundrel.so as "RamDrive"; false with a reason in error().
    bool loadSundrel();
    // A RAM disk of sizeMb named name (it must begin with "RamDrive") and its target; the target's name.
    // options: extra device options such as {"sessions", "2"}.
    std::string addRamDisk(const std::string& name, uint32_t sizeMb, const Options& options = {});
    // A CHAP permission (the `allow` command's fields).
    void allow(const std::string& device, const std::string& localName, const std::string& localSecret,
               const std::string& peerName = "", const std::string& peerSecret = "");
    // Binds 127.0.0.1:0 and runs the accept loop; the port is port().
    bool start();
    // Stops the server, waits for the accept loop and for the last connection and session (up to 10 s).
    bool stop();

    uint16_t port() const { return m_port; }
    iScsiServer& server() { return *m_server; }
    const std::string& error() const { return m_error; }

private:
    iScsiServer* m_server;
    std::thread m_accept;
    uint16_t m_port = 0;
    bool m_running = false;
    std::string m_error;
};

// Runs a program with arguments (no shell), collects its standard output and error, ends it after
// timeoutMs; the exit status, or -1 when it had to be killed.
int runProgram(const std::vector<std::string>& argv, std::string& output, int timeoutMs = 20000);

} // namespace vantrell::test
