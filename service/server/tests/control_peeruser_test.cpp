// The owner of the peer's socket, read from the kernel's TCP tables: the entry whose local address is the
// peer's and whose remote address is ours; closed connections (listed with user 0) never count.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "peeruser.h"

namespace {

sockaddr_in endpoint(const char* address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// An address as the kernel prints it: the network-order words as numbers of this machine.
std::string v4(const sockaddr_in& sa)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", unsigned(sa.sin_addr.s_addr), unsigned(ntohs(sa.sin_port)));
    return text;
}

std::string v4mapped(const sockaddr_in& sa)
{
    char text[48];
    std::snprintf(text, sizeof text, "0000000000000000%08X%08X:%04X", unsigned(htonl(0xffff)),
                  unsigned(sa.sin_addr.s_addr), unsigned(ntohs(sa.sin_port)));
    return text;
}

std::string row(const std::string& local, const std::string& remote, const char* state, unsigned uid,
                unsigned inode)
{
    return "   7: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

const char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const char kTcp6Header[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

const sockaddr_in kSelf = endpoint("127.0.0.1", 3261);
const sockaddr_in kPeer = endpoint("127.0.0.1", 40001);
const sockaddr_in kAny = endpoint("0.0.0.0", 3261);
const sockaddr_in kNone = endpoint("0.0.0.0", 0);

TEST(PeerUser, FindsThePeersEntryNotOurs)
{
    // Our own accepted socket (root) and the listener come first; the peer's socket belongs to 65534.
    std::string tcp = std::string(kTcpHeader) + row(v4(kAny), v4(kNone), "0A", 0, 100) +
                      row(v4(kSelf), v4(kPeer), "01", 0, 101) + row(v4(kPeer), v4(kSelf), "01", 65534, 102);
    EXPECT_EQ(findSocketOwner(tcp, kTcp6Header, kPeer, kSelf), 65534u);
    // From our side the same table names the service's own socket.
    EXPECT_EQ(findSocketOwner(tcp, "", kSelf, kPeer), 0u);
}

TEST(PeerUser, TableCases)
{
    const sockaddr_in otherPort = endpoint("127.0.0.1", 40002);
    const sockaddr_in otherHost = endpoint("127.0.0.2", 40001);
    struct Case {
        const char* what;
        std::string tcp, tcp6;
        std::optional<uint32_t> owner;
    } cases[] = {
        {"no entry", std::string(kTcpHeader), kTcp6Header, std::nullopt},
        {"another port", std::string(kTcpHeader) + row(v4(otherPort), v4(kSelf), "01", 1000, 5), "", std::nullopt},
        {"another address", std::string(kTcpHeader) + row(v4(otherHost), v4(kSelf), "01", 1000, 5), "",
         std::nullopt},
        {"half-closed by the peer, still held", row(v4(kPeer), v4(kSelf), "05", 1000, 9), "", 1000u},
        // A client that closed at once: its end is a time-wait entry of user 0 and inode 0, not root.
        {"time-wait of a closed client", row(v4(kPeer), v4(kSelf), "06", 0, 0), "", std::nullopt},
        {"orphaned FIN_WAIT2", row(v4(kPeer), v4(kSelf), "05", 0, 0), "", std::nullopt},
        {"closed entry before the live one of the same ports",
         row(v4(kPeer), v4(kSelf), "06", 0, 0) + row(v4(kPeer), v4(kSelf), "01", 1000, 7), "", 1000u},
        {"dual-stack client in tcp6", kTcpHeader,
         std::string(kTcp6Header) + row(v4mapped(kPeer), v4mapped(kSelf), "01", 1001, 8), 1001u},
        {"plain IPv6 entry is not an IPv4 peer", "",
         row("00000000000000000000000001000000:9C41", "00000000000000000000000001000000:0CBD", "01", 5, 8),
         std::nullopt},
        {"garbage lines", "x\n   1: zz:zz yy:yy 01 0 0 0 5 0 9\n\n" + row(v4(kPeer), v4(kSelf), "01", 42, 3), "",
         42u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(findSocketOwner(c.tcp, c.tcp6, kPeer, kSelf), c.owner);
    }
}

// On this machine: the peer of a loopback connection and of a Unix-domain pair is this process's user.
TEST(PeerUser, RealSocketsOfThisProcess)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa = endpoint("127.0.0.1", 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof sa;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(socketPeerUser(accepted), uint32_t(geteuid()));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(socketPeerUser(pair[0]), uint32_t(geteuid()));
    EXPECT_EQ(socketPeerUser(-1), std::nullopt);
    for (int fd : {listener, client, accepted, pair[0], pair[1]})
        close(fd);
}

}  // namespace
