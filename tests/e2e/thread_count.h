// Threads and descriptors of a process, for tests and fuzz targets that check the engine ends every thread
// it starts and closes every descriptor it opens (this process, or a service the test started).
#pragma once

#include <sys/types.h>

namespace vantrell::test {

// Threads of the process now (/proc/<pid>/task; pid 0: this process); 0 when it cannot be read.
int threadCount(pid_t pid = 0);
// Open descriptors of the process now (/proc/<pid>/fd; pid 0: this process); 0 when it cannot be read.
int descriptorCount(pid_t pid = 0);
// Waits (up to timeoutMs) until the process has at most `threads` threads. The engine's threads are
// detached, so there is nothing to join: the count is read again after a pause that starts at 20 us
// (threads usually end within microseconds) and grows to 20 ms.
bool waitThreadsAtMost(int threads, int timeoutMs = 10000, pid_t pid = 0);

} // namespace vantrell::test
