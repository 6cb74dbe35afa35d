// Shared pieces of the security end-to-end tests: many idle connections to a port of the service, the
// times at which the service closed them, and a control client run as another local user.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "shell_command.h"

namespace vantrell::test {

using SteadyTime = std::chrono::steady_clock::time_point;

// Raises this process's soft descriptor limit to its hard limit; returns the new soft limit.
unsigned long long raiseOwnDescriptorLimit();

// An open TCP connection of the test to 127.0.0.1 and when its connect completed.
struct IdleConnection {
    int fd = -1;
    SteadyTime connected{};
    SteadyTime closed{};        // when the service closed it (end of file or reset seen)
};

// Opens count connections to the port; each sends `first` (may be empty) and nothing else. Returns
// fewer when a connect fails.
std::vector<IdleConnection> openIdleConnections(int port, int count, const std::string& first = "");
// Reads and drops what arrives on every connection until each has been closed by the service or the
// limit passed; notes each close time. True when all were closed.
bool waitAllClosed(std::vector<IdleConnection>& connections, std::chrono::milliseconds limit);
void closeAll(std::vector<IdleConnection>& connections);

// Runs a control client as the user nobody (uid 65534): it connects to 127.0.0.1:port over an IPv4
// socket or, with dualStack, over an IPv6 socket (::ffff:127.0.0.1), sends each line, then "logoff",
// and prints everything received until the service's end of the logoff. Needs root.
Output controlAsNobody(int port, bool dualStack, const std::vector<std::string>& lines);

}  // namespace vantrell::test
