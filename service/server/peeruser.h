// The local user behind the other end of a control connection.
//
// For a TCP connection over the loopback interface both ends are sockets of this machine, and the
// kernel lists each with the user that created it in /proc/net/tcp (IPv4) and /proc/net/tcp6 (IPv6,
// where a dual-stack client shows its IPv4 address as ::ffff:a.b.c.d). The peer's socket is the entry
// whose local address is the peer's address and whose remote address is ours.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string_view>

// The owner of the peer's socket in the text of the two tables, or none when no entry matches. Only an
// entry of a socket that a process still holds counts (inode not 0, not listening): the kernel lists
// closed connections (TIME_WAIT, an orphaned FIN_WAIT2) with user 0, which must never read as root.
std::optional<uint32_t> findSocketOwner(std::string_view tcpTable, std::string_view tcp6Table,
                                        const sockaddr_in& peer, const sockaddr_in& self);

// The user of the peer of a connected socket: SO_PEERCRED for a Unix-domain socket, the kernel's TCP
// tables for an IPv4 socket; none when it cannot be told.
std::optional<uint32_t> socketPeerUser(int socket);
