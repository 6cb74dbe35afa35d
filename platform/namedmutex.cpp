/*
 * Holds a name by keeping a socket bound to it: create first gives up the name held so far, then
 * binds a new descriptor and stores it, and closing that descriptor in release frees the name.
 */
#include "platform/namedmutex.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/syserror.h"

namespace platform {

int NamedMutex::create(const std::string& name)
{
    release();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 > sizeof address.sun_path)
        return windowsError(ENAMETOOLONG);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return windowsError(errno);
    // Counts only the bytes in use; with the full structure size, the trailing zeros would become
    // part of an abstract name.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        int e = errno;
        close(fd);
        return e == EADDRINUSE ? kErrorAlreadyExists : windowsError(e);
    }
    m_fd = fd;
    return 0;
}

void NamedMutex::release()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

}  // namespace platform
