/*
 * Sends a list of buffers by calling sendmsg from the first unfinished entry until the list is
 * used up, moving that entry forward in place after a partial write.
 */
#include "socketsend.h"

#include <cerrno>
#include <climits>
#include <sys/socket.h>

int sendAllIov(int fd, iovec* iov, size_t count)
{
    // Skip empty entries up front so a call never carries only empty iovecs.
    size_t first = 0;
    while (first < count) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        size_t n = count - first;
        if (n > IOV_MAX)
            n = IOV_MAX;
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = n;
        ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (sent == 0)
            return EPIPE;
        size_t left = size_t(sent);
        // With entries of 48 and 100 bytes and 60 sent, the first is emptied and the second starts
        // 12 bytes further on, with 88 left.
        while (left > 0 && first < count) {
            if (iov[first].iov_len <= left) {
                left -= iov[first].iov_len;
                iov[first].iov_len = 0;
                ++first;
            } else {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
                left = 0;
            }
        }
    }
    return 0;
}
