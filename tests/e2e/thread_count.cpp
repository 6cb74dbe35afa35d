/*
 * Counts this process's threads by listing a /proc directory that has one entry per thread, and
 * polls that count until it falls to a limit or a deadline passes.
 */
#include "thread_count.h"

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <thread>

namespace vantrell::test {

int threadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

bool waitThreadsAtMost(int threads, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::microseconds(20);
    for (;;) {
        // Counting comes before the deadline check, so a timeout of 0 still gets one reading.
        if (threadCount() <= threads)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

} // namespace vantrell::test
