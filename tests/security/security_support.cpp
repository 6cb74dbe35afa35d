#include "security_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrell::test {

using Clock = std::chrono::steady_clock;

unsigned long long raiseOwnDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

std::vector<IdleConnection> openIdleConnections(int port, int count, const std::string& first)
{
    std::vector<IdleConnection> out;
    out.reserve(size_t(count));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        int rc;
        do
            rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(fd);
            break;
        }
        IdleConnection c;
        c.fd = fd;
        c.connected = Clock::now();
        if (!first.empty() && send(fd, first.data(), first.size(), MSG_NOSIGNAL) != ssize_t(first.size())) {
            close(fd);
            break;
        }
        out.push_back(c);
    }
    return out;
}

bool waitAllClosed(std::vector<IdleConnection>& connections, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::vector<pollfd> polls;
    std::vector<size_t> index;
    for (;;) {
        polls.clear();
        index.clear();
        for (size_t i = 0; i < connections.size(); ++i) {
            if (connections[i].closed == SteadyTime{}) {
                polls.push_back({connections[i].fd, POLLIN, 0});
                index.push_back(i);
            }
        }
        if (polls.empty())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        int ready = poll(polls.data(), polls.size(), int(std::min<long long>(left, 1000)));
        if (ready <= 0)
            continue;
        const SteadyTime now = Clock::now();
        for (size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = recv(polls[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                connections[index[k]].closed = now;
        }
    }
}

void closeAll(std::vector<IdleConnection>& connections)
{
    for (IdleConnection& c : connections)
        if (c.fd >= 0)
            close(c.fd);
    connections.clear();
}

Output controlAsNobody(int port, bool dualStack, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    text += "logoff\n";
    const char* script =
        "import socket, sys\n"
        "six = sys.argv[2] == \"6\"\n"
        "s = socket.socket(socket.AF_INET6 if six else socket.AF_INET, socket.SOCK_STREAM)\n"
        "s.settimeout(30)\n"
        "s.connect((\"::ffff:127.0.0.1\" if six else \"127.0.0.1\", int(sys.argv[1])))\n"
        "s.sendall(sys.argv[3].encode())\n"
        "out = b\"\"\n"
        "while True:\n"
        "    d = s.recv(65536)\n"
        "    if not d:\n"
        "        break\n"
        "    out += d\n"
        "sys.stdout.write(out.decode(\"latin-1\"))\n";
    return run("cd / && setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c " +
               shellWord(script) + " " + std::to_string(port) + " " + (dualStack ? "6" : "4") + " " +
               shellWord(text));
}

}  // namespace vantrell::test
