#include "thread_count.h"

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <string>
#include <thread>

namespace vantrell::test {

namespace {

int entries(pid_t pid, const char* folder)
{
    const std::string path =
        (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + folder;
    int count = 0;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

} // namespace

int threadCount(pid_t pid)
{
    return entries(pid, "task");
}

int descriptorCount(pid_t pid)
{
    // The listing's own descriptor is counted too when the process is this one.
    int count = entries(pid, "fd");
    return pid == 0 && count > 0 ? count - 1 : count;
}

bool waitThreadsAtMost(int threads, int timeoutMs, pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::microseconds(20);
    for (;;) {
        if (threadCount(pid) <= threads)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

} // namespace vantrell::test
