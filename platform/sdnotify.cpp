/*
 * Sends a state string as one datagram to the Unix socket named in NOTIFY_SOCKET, after the same
 * check that tells callers whether such a socket is configured.
 */
#include "platform/sdnotify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

bool notifySocketConfigured()
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    return name && (name[0] == '/' || name[0] == '@') && name[1] != '\0';
}

bool sdNotify(const char* state)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || !notifySocketConfigured()) {
        errno = ENOTCONN;
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(name);
    // A name that fills sun_path exactly is refused too, which leaves a NUL from the zeroed
    // address after a path.
    if (length >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, name, length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    // The length stops at the name's last byte: in an abstract address trailing zeros count and
    // would name another socket.
    socklen_t addressLength = socklen_t(offsetof(sockaddr_un, sun_path) + length);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    size_t stateLength = std::strlen(state);
    ssize_t sent;
    do {
        sent = sendto(fd, state, stateLength, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), addressLength);
    } while (sent < 0 && errno == EINTR);
    // close() may change errno, so the send error is kept first.
    int saved = errno;
    close(fd);
    if (sent < 0 || size_t(sent) != stateLength) {
        errno = sent < 0 ? saved : EMSGSIZE;
        return false;
    }
    return true;
}

}  // namespace platform
