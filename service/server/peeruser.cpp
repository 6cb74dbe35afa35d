#include "peeruser.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned kStateListen = 0x0A;

// One whitespace-separated field of a table line; empty at the end.
std::string_view nextField(std::string_view& line)
{
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    size_t end = line.find_first_of(" \t", start);
    std::string_view field = line.substr(start, end == std::string_view::npos ? line.size() - start : end - start);
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    return field;
}

bool parseHex(std::string_view text, uint32_t& value)
{
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        v = (v << 4) | uint32_t(digit);
    }
    value = v;
    return true;
}

bool parseDecimal(std::string_view text, uint64_t& value)
{
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    value = v;
    return true;
}

// "ADDR:PORT" as the kernel prints it: the address as the 32-bit words of its network-order bytes, each
// printed as a number of this machine (so 127.0.0.1 reads 0100007F on little-endian), the port in host
// order. An IPv6 address is taken only when it is an IPv4-mapped one. False for anything else.
bool parseEndpoint(std::string_view text, bool ipv6, uint32_t& address, uint16_t& port)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view host = text.substr(0, colon);
    uint32_t p;
    if (!parseHex(text.substr(colon + 1), p) || p > 0xffff)
        return false;
    if (!ipv6) {
        if (host.size() != 8 || !parseHex(host, address))
            return false;
    } else {
        if (host.size() != 32)
            return false;
        uint32_t words[4];
        for (int i = 0; i < 4; ++i)
            if (!parseHex(host.substr(size_t(i) * 8, 8), words[i]))
                return false;
        if (words[0] != 0 || words[1] != 0 || words[2] != htonl(0xffff))
            return false;
        address = words[3];
    }
    port = uint16_t(p);
    return true;
}

std::optional<uint32_t> searchTable(std::string_view table, bool ipv6, const sockaddr_in& peer,
                                    const sockaddr_in& self)
{
    while (!table.empty()) {
        size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);

        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        std::string_view fields[10];
        for (std::string_view& field : fields)
            field = nextField(line);
        uint32_t localAddress, remoteAddress, state;
        uint16_t localPort, remotePort;
        uint64_t uid, inode;
        if (!parseEndpoint(fields[1], ipv6, localAddress, localPort) ||
            !parseEndpoint(fields[2], ipv6, remoteAddress, remotePort) || !parseHex(fields[3], state) ||
            !parseDecimal(fields[7], uid) || !parseDecimal(fields[9], inode))
            continue;   // the header line, or a socket that is not IPv4
        if (localAddress != peer.sin_addr.s_addr || localPort != ntohs(peer.sin_port) ||
            remoteAddress != self.sin_addr.s_addr || remotePort != ntohs(self.sin_port))
            continue;
        if (state == kStateListen || inode == 0 || uid > UINT32_MAX)
            continue;   // a closed connection of an earlier use of the same ports
        return uint32_t(uid);
    }
    return std::nullopt;
}

std::string readProcFile(const char* path)
{
    std::string text;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::optional<uint32_t> findSocketOwner(std::string_view tcpTable, std::string_view tcp6Table,
                                        const sockaddr_in& peer, const sockaddr_in& self)
{
    if (std::optional<uint32_t> uid = searchTable(tcpTable, false, peer, self))
        return uid;
    return searchTable(tcp6Table, true, peer, self);
}

std::optional<uint32_t> socketPeerUser(int socket)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::nullopt;
    if (local.ss_family == AF_UNIX) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
            return std::nullopt;
        return uint32_t(credentials.uid);
    }
    if (local.ss_family != AF_INET)
        return std::nullopt;
    sockaddr_in self{}, peer{};
    length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return std::nullopt;
    self = reinterpret_cast<const sockaddr_in&>(local);
    std::string tcp = readProcFile("/proc/net/tcp");
    if (std::optional<uint32_t> uid = findSocketOwner(tcp, {}, peer, self))
        return uid;
    return findSocketOwner({}, readProcFile("/proc/net/tcp6"), peer, self);
}
