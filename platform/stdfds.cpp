/*
 * Probes descriptors 0 to 2 and fills the closed ones from /dev/null, read-only for 0 and
 * write-only for the others.
 */
#include "platform/stdfds.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

void keepStandardDescriptorsOpen()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // open takes the lowest free number, normally fd itself, so the move is needed only when
        // it got another.
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace platform
