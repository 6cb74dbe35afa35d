// libFuzzer target: any bytes as what one client sends on the control port. A connection of a server in
// this process reads them from one end of a socket pair, with a loopback peer address (so an empty logon
// is accepted), and runs to the input's end; a thread drains the replies so no send blocks.
//
// Every input starts from the same state: a fresh server whose pass-through boundary is a fake with a few
// disks and a CD drive (no device of the host is ever opened), a configuration document loaded from the
// same text in a temporary folder (the working folder while the input runs; every save goes there), the
// variables at their defaults and the object ids from 1. LogMask counts as given on the command line, so
// no input turns the log on to stderr. The control command shutdown reaches a stop request that only
// counts.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "confcommands.h"
#include "confdocument.h"
#include "confvariables.h"
#include "controlconnection.h"
#include "device.h"
#include "log.h"
#include "platform/testing/scsi_fake.h"
#include "runoptions.h"
#include "server.h"

namespace {

// Inputs are written whole into the socket pair before the connection reads; this stays well inside
// the pair's buffer.
constexpr size_t kMaxInput = 64 * 1024;

const char kConfText[] =
    "# the configuration every input starts from\n"
    "[parameters]\n"
    "Echo = no\n"
    "LogLevel = 1\n"
    "DefTargetName = \"iqn.2025-01.test.$(host):$(symid)\"\n"
    "MaxPendingRequests = 64\n"
    "\n"
    "[devices]\n"
    "add /dev/fakedisk0 iqn.2025-01.test:disk0\n"
    "\n"
    "[permissions]\n"
    "allow -device:/dev/fakedisk0 -chapLocalName:alice -chapLocalSecret:123456789012\n";

const char kLogText[] = "first line\n\nthird line\r\nunfinished last line";

std::string g_folder;
int g_startFolder = -1;              // libFuzzer's own paths may be relative to it
std::string g_confFile;
uint32_t g_logMask = 0;
platform::FakeScsiSystem* g_scsi = nullptr;
std::atomic<uint64_t> g_stopRequests{0};

void requestStop()
{
    g_stopRequests.fetch_add(1, std::memory_order_relaxed);
}

void writeText(const std::string& path, const char* text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        std::fprintf(stderr, "control_fuzzer: cannot write %s\n", path.c_str());
        std::abort();
    }
}

void removeFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
}

// A memory file system where there is one, so the saves' fsync costs nothing.
std::string makeFolder()
{
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0)
        base = std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/control_fuzzer.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "control_fuzzer: mkdtemp: %s\n", std::strerror(errno));
        std::abort();
    }
    return pattern;
}

void addFakeDevice(const char* line)
{
    std::string error;
    if (!g_scsi->addDescription(line, error)) {
        std::fprintf(stderr, "control_fuzzer: fake device '%s': %s\n", line, error.c_str());
        std::abort();
    }
}

// With CONTROL_FUZZER_SHOW set the replies and the log go to stderr, to see what a seed reaches.
bool showing()
{
    static const bool show = std::getenv("CONTROL_FUZZER_SHOW") != nullptr;
    return show;
}

// Reads the replies until the connection's end is closed. Every LF on the wire must follow a CR.
void drain(int fd)
{
    const bool show = showing();
    char buffer[16384];
    char last = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        if (show)
            std::fwrite(buffer, 1, size_t(n), stderr);
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n' && last != '\r') {
                std::fprintf(stderr, "control_fuzzer: a reply holds an LF without its CR\n");
                std::abort();
            }
            last = buffer[i];
        }
    }
}

void sendAll(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "control_fuzzer: the socket pair took %zu of %zu bytes\n", done, size);
            std::abort();
        }
        done += size_t(n);
    }
}

void setServiceObjects(iScsiServer* server, ConfDocument* document)
{
    ServiceValues& values = serviceValues();
    std::lock_guard<std::recursive_mutex> guard(values.lock);
    values.server = server;
    values.document = document;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_logMask = showing() ? logMask() & ~kLogMaskNoStderr : logMask() | kLogMaskNoStderr;
    setLogMask(g_logMask);
    g_folder = makeFolder();
    std::atexit(removeFolder);
    g_startFolder = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (g_startFolder < 0)
        std::abort();
    g_confFile = g_folder + "/vantrell.conf";
    std::filesystem::create_directory(g_folder + "/logs");
    writeText(g_folder + "/logs/fuzz.log", kLogText);

    g_scsi = new platform::FakeScsiSystem();
    addFakeDevice("path=/dev/fakedisk0 kind=disk blocks=64 maxkb=512 segments=128 address=1,0,0,0");
    addFakeDevice("path=/dev/fakedisk1 kind=disk blocks=32 maxkb=512");
    addFakeDevice("path=/dev/fakecd0 kind=cd maxkb=512 write=0x3f dvdplusrw=1 address=2,0,1,0");
    addFakeDevice("path=/dev/fakefail kind=disk failtur=1");
    platform::setScsiSystem(g_scsi);

    registerConfCommands();
    ServiceValues& values = serviceValues();
    std::lock_guard<std::recursive_mutex> guard(values.lock);
    values.programFolder = g_folder + "/";
    values.logFolder = "logs/";
    values.logFileName = "fuzz.log";
    values.stopRequest = requestStop;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    ConfVariables& variables = ConfVariables::instance();
    variables.reset();
    variables.logMaskGiven = true;
    setLogLevel(1);
    setLogMask(g_logMask);
    restartObjectIds();
    writeText(g_confFile, kConfText);
    // The input runs in the temporary folder; libFuzzer's paths are read in the folder it started in.
    if (::chdir(g_folder.c_str()) != 0)
        std::abort();

    auto* server = new iScsiServer(g_confFile.c_str());
    server->setHostName("fuzzhost");
    server->settings().programFolder.assignText(g_folder.c_str());
    auto* document = new ConfDocument(g_confFile.c_str());
    if (!document->load(server))
        std::abort();
    setServiceObjects(server, document);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    sendAll(fds[1], data, size);
    ::shutdown(fds[1], SHUT_WR);
    std::thread drainer(drain, fds[1]);

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        ControlConnection connection(*server, fds[0], peer);
        connection.run();
    }   // closes its end: the drainer sees the close
    drainer.join();
    ::close(fds[1]);

    setServiceObjects(nullptr, nullptr);
    delete document;
    delete server;
    if (g_scsi->liveDescriptors() != 0) {
        std::fprintf(stderr, "control_fuzzer: %d fake device descriptors left open\n", g_scsi->liveDescriptors());
        std::abort();
    }
    if (::fchdir(g_startFolder) != 0)
        std::abort();
    return 0;
}
