// Stand-in target for bench/run.sh while the service program is not built: the engine in this
// process on 127.0.0.1, a RAM disk of Sundrel.so and, with --image, an image-file disk of Pellmar.so.
//
//   vantrell-bench-host --bin BIN_DIR --ram MB --ram-target NAME [--image FILE --image-target NAME]
//                       [--port N] [--sysfsroot EMPTY_DIR] [--sessions N]
// Both disks allow N sessions (default 4) and the image file is opened with buffered I/O.
//
// Prints "port=N" once it listens, serves until SIGINT or SIGTERM, then stops the server.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "device.h"
#include "log.h"
#include "plugin.h"
#include "server.h"
#include "sscdevice.h"
#include "target.h"

namespace {

// Turns the command line into an iSCSI target running in this process and takes it down again on a
// signal. main fills Options, gets a plugin for each kind of disk from loadPlugin and passes it to
// addDisk, which ties a device to a target and registers the device with the server. The accept
// loop then has its own thread while the main thread waits for the signal. A failed load, open or
// listen skips serving but still reaches the same device and server cleanup, with exit code 1.
struct Options {
    std::string bin = ".";
    unsigned ramMb = 256;
    std::string ramTarget = "iqn.2003-06.bench.vantrell:ram";
    std::string image;
    std::string imageTarget = "iqn.2003-06.bench.vantrell:image";
    std::string sysfsRoot;
    int port = 0;
    std::string sessions = "4";
};

// Returns null when the load fails. addPlugin is reached only after load has returned 0, so a
// failed plugin still belongs to this function and is deleted here.
iScsiPlugin* loadPlugin(iScsiServer& server, const char* prefix, const char* module, const char* type,
                        const std::string& sysfsRoot)
{
    auto* plugin = new iScsiPlugin(&server, prefix);
    List options;
    options.insert(new NameValue(String("module"), String(module)));
    options.insert(new NameValue(String("symlink"), String(prefix)));
    options.insert(new NameValue(String("type"), String(type)));
    if (!sysfsRoot.empty())
        options.insert(new NameValue(String("sysfsroot"), String(sysfsRoot.c_str())));
    uint32_t result = plugin->load(options);
    if (result != 0) {
        // The casts print a result with its top bit set as a negative number, for example
        // 0xFFFFFFFF as -1.
        std::fprintf(stderr, "cannot load %s (error %d)\n", module, int(int32_t(result)));
        delete plugin;
        return nullptr;
    }
    server.addPlugin(plugin);
    return plugin;
}

bool addDisk(iScsiServer& server, iScsiPlugin* plugin, const char* name, const std::string& targetName,
             const char* option, const std::string& value, bool buffered, const std::string& sessions)
{
    List options;
    options.insert(new NameValue(String(option), String(value.c_str())));
    options.insert(new NameValue(String("sessions"), String(sessions.c_str())));
    if (buffered)
        options.insert(new NameValue(String("buffering"), String("yes")));
    auto* device = new iScsiSscDevice(&server, plugin, name, &options);
    auto* target = new iScsiTarget(&server, targetName.c_str());
    // Held until the function returns, so opening the target and registering its device form one
    // step for other holders of the server lock.
    LockGuard guard(server.lock());
    if (!target->open(device)) {
        std::fprintf(stderr, "cannot open %s\n", name);
        delete target;
        delete device;
        return false;
    }
    server.addDevice(device);
    std::printf("target=%s\n", target->name().text());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--bin") o.bin = v;
        else if (a == "--ram") o.ramMb = unsigned(std::strtoul(v.c_str(), nullptr, 10));
        else if (a == "--ram-target") o.ramTarget = v;
        else if (a == "--image") o.image = v;
        else if (a == "--image-target") o.imageTarget = v;
        else if (a == "--sysfsroot") o.sysfsRoot = v;
        else if (a == "--port") o.port = std::atoi(v.c_str());
        else if (a == "--sessions") o.sessions = v;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    // Blocked before the server and the accept thread exist, because new threads inherit the mask.
    // A signal then stays pending until sigwait takes it instead of ending the process without
    // cleanup.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto* server = new iScsiServer("bench.conf");
    server->settings().programFolder.assignText(o.bin.c_str());
    server->setHostName("bench");
    int rc = 1;
    std::thread accept;
    iScsiPlugin* ram = loadPlugin(*server, "RamDrive", "Sundrel.so", "RAM disk", "");
    iScsiPlugin* image = o.image.empty() ? nullptr : loadPlugin(*server, "Pellmar", "Pellmar.so", "Image file", o.sysfsRoot);
    // The listener opens last, so no client can connect before the requested disks are in place.
    if (ram && addDisk(*server, ram, "RamDrive0", o.ramTarget, "size", std::to_string(o.ramMb), false, o.sessions) &&
        (o.image.empty() || (image && addDisk(*server, image, "Pellmar0", o.imageTarget, "file", o.image, true, o.sessions))) &&
        server->openListener("127.0.0.1", o.port)) {
        std::printf("port=%d\n", server->boundPort());
        // Stdout is fully buffered on a pipe, so without the flush a script waiting for the port
        // would see nothing.
        std::fflush(stdout);
        accept = std::thread([server] { server->acceptLoop(); });
        int signal = 0;
        sigwait(&stopSignals, &signal);
        // Must come before the join, which waits for acceptLoop to return.
        server->stop();
        accept.join();
        // Waits at most 1000 times 10 ms, about 10 seconds, for the live count to be signalled
        // before the devices are closed.
        for (int i = 0; i < 1000 && !server->liveCount().isSignalled(); ++i)
            usleep(10000);
        rc = 0;
    }
    server->closeAllDevices();
    delete server;
    return rc;
}
