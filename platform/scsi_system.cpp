// The host's SCSI boundary and the selection of the process-wide one.
#include "platform/scsi_system.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/testing/scsi_fake.h"

namespace platform {

LinuxScsiSystem::LinuxScsiSystem(const std::vector<std::string>* candidates)
{
    // Only null selects the built-in list. A list that is passed but empty still sets m_ownList,
    // so candidateDevices() then returns no names at all.
    if (candidates) {
        m_ownList = true;
        m_candidates = *candidates;
    }
}

std::vector<std::string> LinuxScsiSystem::defaultCandidates()
{
    // CD/DVD drives first, then whole disks, tapes and last the generic nodes, so a device seen through
    // its own driver and again as a generic node is refused as a duplicate address the second time.
    std::vector<std::string> names;
    for (int i = 0; i < 32; ++i)
        names.push_back("/dev/sr" + std::to_string(i));
    for (char c = 'a'; c <= 'z'; ++c)
        names.push_back(std::string("/dev/sd") + c);
    for (int i = 0; i < 32; ++i)
        names.push_back("/dev/st" + std::to_string(i));
    for (int i = 0; i < 32; ++i)
        names.push_back("/dev/sg" + std::to_string(i));
    return names;
}

int LinuxScsiSystem::open(const char* path, int flags)
{
    int fd;
    // A signal can interrupt an open that waits on a slow device, so EINTR leads to another try
    // instead of an error. O_CLOEXEC keeps the descriptor out of programs the process starts.
    do {
        fd = ::open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -errno : fd;
}

void LinuxScsiSystem::close(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

int LinuxScsiSystem::ioctl(int fd, unsigned long request, void* argument)
{
    int rc = ::ioctl(fd, request, argument);
    // Unlike open(), an interrupted call is not repeated here; the caller gets -EINTR.
    return rc < 0 ? -errno : rc;
}

int LinuxScsiSystem::fstat(int fd, struct stat& st)
{
    return ::fstat(fd, &st) < 0 ? -errno : 0;
}

std::vector<std::string> LinuxScsiSystem::candidateDevices()
{
    return m_ownList ? m_candidates : defaultCandidates();
}

bool LinuxScsiSystem::readFile(const std::string& path, std::string& text)
{
    text.clear();
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer. The check
    // below then refuses everything but regular files, on the descriptor itself, so the file
    // tested is the file read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    char buffer[4096];
    bool ok = true;
    // Bounded: sysfs attributes and the mount table are small; stop at 4 MiB whatever the file says.
    while (text.size() < (4u << 20)) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // After a read error the text gathered so far stays in the string, but the result is
        // false. End of file (0) leaves the loop with ok still true.
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return ok;
}

bool LinuxScsiSystem::readMountInfo(std::string& text)
{
    return readFile("/proc/self/mountinfo", text);
}

bool LinuxScsiSystem::listDirectory(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return false;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return true;
}

uint32_t LinuxScsiSystem::pageSize()
{
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? uint32_t(size) : 4096;
}

namespace {

std::mutex g_lock;
ScsiSystem* g_override = nullptr;
std::unique_ptr<ScsiSystem> g_fromEnvironment;

}  // namespace

std::unique_ptr<ScsiSystem> makeScsiSystemFromEnvironment()
{
    // This variable is looked at first, so when both are set the device list is ignored and no
    // host device is used.
    if (const char* fake = std::getenv("VANTRELL_SCSI_FAKE")) {
        auto system = std::make_unique<FakeScsiSystem>();
        std::string error;
        // A description that cannot be loaded gives an empty fake: never fall back to host devices.
        if (!system->loadDescription(fake, error))
            system = std::make_unique<FakeScsiSystem>();
        return system;
    }
    if (const char* list = std::getenv("VANTRELL_SCSI_DEVICES")) {
        std::vector<std::string> names;
        std::string text = list;
        size_t start = 0;
        // "/dev/sg1::/dev/sr0" has 18 characters: the first name ends at 8, the empty piece at 9
        // is skipped, and the second runs from 10 to 18. Then start becomes 19 and the loop ends.
        while (start <= text.size()) {
            size_t end = text.find(':', start);
            if (end == std::string::npos)
                end = text.size();
            if (end > start)
                names.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return std::make_unique<LinuxScsiSystem>(&names);
    }
    return std::make_unique<LinuxScsiSystem>();
}

ScsiSystem& scsiSystem()
{
    // The lock covers both the test and the creation, so two first callers cannot build two
    // boundaries. The returned reference is used after the lock is released.
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_override)
        return *g_override;
    if (!g_fromEnvironment)
        g_fromEnvironment = makeScsiSystemFromEnvironment();
    return *g_fromEnvironment;
}

void setScsiSystem(ScsiSystem* system)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Only the pointer changes. A boundary already made from the environment is kept, so null
    // brings back that same object without reading the variables again.
    g_override = system;
}

}  // namespace platform
