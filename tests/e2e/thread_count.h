// Threads of this process, for tests and fuzz targets that check the engine ends every thread it starts.
#pragma once

namespace vantrell::test {

// Threads of this process now (/proc/self/task); 0 when it cannot be read.
int threadCount();
// Waits (up to timeoutMs) until this process has at most `threads` threads. The engine's threads are
// detached, so there is nothing to join: the count is read again after a pause that starts at 20 us
// (threads usually end within microseconds) and grows to 20 ms.
bool waitThreadsAtMost(int threads, int timeoutMs = 10000);

} // namespace vantrell::test
