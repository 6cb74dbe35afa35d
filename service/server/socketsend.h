// Gathered sends on a stream socket: every byte of every iovec is written, in order, with MSG_NOSIGNAL
// (a peer that has gone gives an error, not SIGPIPE), looping over partial writes and splitting the array
// into calls of at most IOV_MAX entries.
#pragma once

#include <cstddef>
#include <sys/uio.h>

// Returns 0 when everything was written, otherwise the errno of the failing call (EPIPE for a write that
// made no progress). The iovec array is consumed: entries are advanced as bytes go out.
int sendAllIov(int fd, iovec* iov, size_t count);
