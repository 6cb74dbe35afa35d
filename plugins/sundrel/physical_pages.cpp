/*
 * Provides the memory behind a RAM disk: pages of a memory file shown through one reserved window,
 * and ordinary blocks mapped for good. PhysicalPages_Supported runs first, because it also records
 * the window size that limits the default grant. Then allocate fixes the page count, reserveWindow
 * takes address space, and map and unmap change what the window shows. The grant settings are
 * shared by the process under one lock, while a PhysicalPages object has no lock of its own, so
 * its user must serialise map, unmap and access to the window.
 */
#include "physical_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "plugin_log.h"

namespace {

// Guards both g_grant and g_defaultWindowPages.
std::mutex g_grantLock;
PageGrant g_grant;
uint64_t g_defaultWindowPages = 0;   // set by PhysicalPages_Supported

// Default: as many pages as the process may lock, and no more than one window holds. The address
// space of a 64-bit process needs no window to reach more memory, and pages that always stay mapped
// spare every request the remapping; the rest of the disk lies in committed blocks.
uint32_t defaultGrant(uint32_t requested)
{
    // With an 8 MiB window, 4 KiB pages and no lock limit, a request for 4096 pages gets 2048.
    // Before PhysicalPages_Supported has run the window counts as 0 pages and nothing is granted.
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0)
        return 0;
    uint64_t pages = g_defaultWindowPages;
    if (limit.rlim_cur != RLIM_INFINITY)
        pages = std::min<uint64_t>(pages, limit.rlim_cur / PhysicalPages_PageSize());
    return pages < requested ? static_cast<uint32_t>(pages) : requested;
}

uint32_t grantFor(uint32_t requested)
{
    // The lock is held while the grant function runs, so that function must not call
    // PhysicalPages_SetGrant or PhysicalPages_Supported. Its answer is cut to the request, so a
    // caller never gets more pages than it asked for.
    std::lock_guard<std::mutex> guard(g_grantLock);
    uint32_t granted = g_grant ? g_grant(requested) : defaultGrant(requested);
    return granted < requested ? granted : requested;
}

}  // namespace

void PhysicalPages_SetGrant(PageGrant grant)
{
    std::lock_guard<std::mutex> guard(g_grantLock);
    g_grant = std::move(grant);
}

size_t PhysicalPages_PageSize()
{
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

bool PhysicalPages_Supported(size_t windowBytes)
{
    {
        std::lock_guard<std::mutex> guard(g_grantLock);
        g_defaultWindowPages = windowBytes / PhysicalPages_PageSize();
    }
    // Probes for memory files by creating one and closing it at once.
    int fd = memfd_create("Sundrel", MFD_CLOEXEC);
    if (fd < 0) {
        Log_Notice("Sundrel_Init", "Address Windowing Extensions (AWE) are not supported.\n");
        return false;
    }
    close(fd);
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
        Log_Error("SetLockPagesPrivilege", "Cannot adjust token privileges, error %u.\n",
                  static_cast<unsigned>(errno));
        return false;
    }
    bool grantInjected;
    {
        std::lock_guard<std::mutex> guard(g_grantLock);
        grantInjected = static_cast<bool>(g_grant);
    }
    // An injected grant skips the limit check, so tests can have pages under a low RLIMIT_MEMLOCK.
    // A limit equal to the window is enough.
    if (!grantInjected && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < windowBytes) {
        Log_Error("SetLockPagesPrivilege",
                  "Cannot enable SE_LOCK_MEMORY privilege, please check the local policy.\n");
        return false;
    }
    return true;
}

PhysicalPages::~PhysicalPages() { release(); }

uint32_t PhysicalPages::allocate(uint32_t requestedPages)
{
    uint32_t granted = grantFor(requestedPages);
    if (granted == 0)
        return 0;
    m_fd = memfd_create("Sundrel", MFD_CLOEXEC);
    if (m_fd < 0)
        return 0;
    off_t bytes = static_cast<off_t>(granted) * static_cast<off_t>(PhysicalPages_PageSize());
    // fallocate commits the pages now, so a short system fails here and not with SIGBUS later.
    if (ftruncate(m_fd, bytes) != 0 || fallocate(m_fd, 0, 0, bytes) != 0) {
        close(m_fd);
        m_fd = -1;
        return 0;
    }
    // Set only after the pages are committed, so a nonzero pageCount means there is a file behind
    // it.
    m_pages = granted;
    return granted;
}

bool PhysicalPages::reserveWindow(size_t windowBytes)
{
    // PROT_NONE with MAP_NORESERVE takes addresses but no memory; touching the window before map
    // faults.
    void* p = mmap(nullptr, windowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    m_window = static_cast<uint8_t*>(p);
    m_windowBytes = windowBytes;
    return true;
}

bool PhysicalPages::map(uint32_t firstPage, uint32_t count)
{
    // The sum is formed in 64 bits, so a large firstPage cannot wrap around and pass the range
    // check.
    if (m_window == nullptr || m_fd < 0 || count == 0 || static_cast<uint64_t>(firstPage) + count > m_pages)
        return false;
    size_t bytes = static_cast<size_t>(count) * PhysicalPages_PageSize();
    if (bytes > m_windowBytes)
        return false;
    off_t offset = static_cast<off_t>(firstPage) * static_cast<off_t>(PhysicalPages_PageSize());
    // MAP_SHARED sends writes to the memory file, so the data outlives the mapping. MAP_FIXED
    // replaces only the first bytes of the window: without unmap in between, a shorter mapping
    // would leave the tail of the previous one visible.
    void* p = mmap(m_window, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, m_fd, offset);
    if (p == MAP_FAILED)
        return false;
    m_mappedBytes = bytes;
    // Locking is optional here. A failure is logged once per object and the mapping is still used.
    if (mlock(m_window, bytes) != 0 && !m_lockWarned) {
        m_lockWarned = true;
        Log_Notice("Sundrel_MapPages", "The window pages cannot be locked in memory (%s).\n", std::strerror(errno));
    }
    return true;
}

bool PhysicalPages::unmap()
{
    if (m_window == nullptr || m_mappedBytes == 0)
        return true;
    // Replacing the mapping keeps the address range reserved for the next one.
    void* p = mmap(m_window, m_windowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED)
        return false;
    m_mappedBytes = 0;
    return true;
}

void PhysicalPages::release()
{
    // One munmap covers the whole window, mapped or just reserved. The fields are reset, so a
    // second call does nothing, as when a disk releases its pages and the destructor follows.
    if (m_window != nullptr) {
        munmap(m_window, m_windowBytes);
        m_window = nullptr;
        m_windowBytes = 0;
        m_mappedBytes = 0;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_pages = 0;
}

uint8_t* CommittedMemory_Allocate(size_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void CommittedMemory_Free(uint8_t* memory, size_t bytes)
{
    // The size must be the one given to CommittedMemory_Allocate, since munmap works on a range
    // and keeps no record of it.
    if (memory != nullptr)
        munmap(memory, bytes);
}
