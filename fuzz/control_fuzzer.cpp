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
//
// Checked: every LF sent follows a CR; unless a line names Echo, the banner comes first and every line
// that holds a token (and every too-long line) gets exactly one well-framed reply, up to a logout; no fake
// device is left open once the server is gone.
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
#include "controllineeditor.h"
#include "conftokenizer.h"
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

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "control_fuzzer: %s\n", what);
    std::abort();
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

// Everything the connection sent, up to a bound (replies past it are read but not kept).
struct Replies {
    std::string text;
    bool complete = true;
};
constexpr size_t kMaxReplies = 16u << 20;

// Reads the replies until the connection's end is closed. Every LF on the wire must follow a CR.
void drain(int fd, Replies* replies)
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
            if (buffer[i] == '\n' && last != '\r')
                fail("a reply holds an LF without its CR");
            last = buffer[i];
        }
        if (replies->text.size() + size_t(n) <= kMaxReplies)
            replies->text.append(buffer, size_t(n));
        else
            replies->complete = false;
    }
}

// The replies the input must get: one for every line that holds a token and for every too-long line,
// none after a logout (it shuts the sending side). -1 when a line names Echo: with echo on, the input
// comes back between the replies and the count is not checked.
long expectedReplies(const uint8_t* data, size_t size)
{
    static const char* const kLogout[] = {"logout", "logoff", "exit", "quit", "bye"};
    ControlLineEditor editor;
    long count = 0;
    for (size_t i = 0; i < size; ++i) {
        ControlLineEditor::Result result = editor.feed(char(data[i]));
        if (result == ControlLineEditor::Result::TooLong) {
            ++count;
            continue;
        }
        if (result != ControlLineEditor::Result::Line)
            continue;
        if (std::strstr(editor.line(), "Echo"))
            return -1;
        ConfTokenizer tokenizer(editor.line());
        String word;
        ConfToken token = tokenizer.nextToken(word);
        if (token == TOKEN_END)
            continue;
        ++count;
        if (token == TOKEN_WORD)
            for (const char* w : kLogout)
                if (!std::strcmp(word.text(), w))
                    return count;
    }
    return count;
}

const char* const kStatusLines[] = {
    "100 Command too long.", "101 An unknown command.", "102 Authorization required.",
    "103 Syntax error(s) in the command.", "104 Command rejected by the server.",
    "105 Command failed because of an unknown reason.", "200 Completed.",
};

// Counts the replies after the banner; each is a status line, name="value" lines, an empty line, lines
// of message text (none empty) and an empty line.
long countReplies(const std::string& text)
{
    std::string banner = toWire(std::string("\x1b[2J") + kControlBanner +
                                "\n\nType a command or 'help' for more info.\n\n");
    if (text.compare(0, banner.size(), banner) != 0)
        fail("the banner is not the first thing sent");
    size_t pos = banner.size();
    auto nextLine = [&](std::string& line) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            fail("a reply ends without its line end");
        line.assign(text, pos, end - pos);
        if (line.find('\r') != std::string::npos)
            fail("a reply line holds a CR");
        pos = end + 2;
    };
    long count = 0;
    std::string line;
    while (pos < text.size()) {
        nextLine(line);
        bool known = false;
        for (const char* status : kStatusLines)
            known = known || line == status;
        if (!known)
            fail("a reply begins with an unknown status line");
        for (nextLine(line); !line.empty(); nextLine(line)) {
            size_t equals = line.find("=\"");
            if (equals == std::string::npos || line.back() != '"' || line.size() < equals + 3)
                fail("a reply holds a pair that is not name=\"value\"");
        }
        for (nextLine(line); !line.empty(); nextLine(line)) {
        }
        ++count;
    }
    return count;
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
    Replies replies;
    std::thread drainer(drain, fds[1], &replies);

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
    const long expected = expectedReplies(data, size);
    if (expected >= 0 && replies.complete) {
        const long got = countReplies(replies.text);
        if (showing())
            std::fprintf(stderr, "control_fuzzer: %ld replies, %ld expected\n", got, expected);
        if (got != expected)
            fail("a line was not answered exactly once");
    }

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
