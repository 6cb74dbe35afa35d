// "Physical pages" of the RAM disk: pages of a memory file (memfd) that are committed when granted and
// seen through one window of reserved address space, mapped with mmap(MAP_FIXED | MAP_SHARED) and
// locked with mlock where the process may. A disk can so hold more pages than it keeps mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Decides how many of the requested pages the system grants to one disk. Tests inject a small grant
// to force a disk that is part pages, part ordinary memory. The default grants what the process may
// lock (RLIMIT_MEMLOCK), at most one window's worth.
using PageGrant = std::function<uint32_t(uint32_t requestedPages)>;
void PhysicalPages_SetGrant(PageGrant grant);   // empty: the default grant

// Whether the process can have physical pages at all: memory files work and the process may lock
// memory (RLIMIT_MEMLOCK of at least one window). Logs why not.
bool PhysicalPages_Supported(size_t windowBytes);

size_t PhysicalPages_PageSize();

class PhysicalPages {
public:
    PhysicalPages() = default;
    ~PhysicalPages();
    PhysicalPages(const PhysicalPages&) = delete;
    PhysicalPages& operator=(const PhysicalPages&) = delete;

    // Asks for requested pages; returns how many were granted and committed (0 when refused).
    uint32_t allocate(uint32_t requestedPages);
    // Reserves the window of windowBytes (a multiple of the page size).
    bool reserveWindow(size_t windowBytes);
    // Maps count pages starting at firstPage to the start of the window; false with errno on failure.
    bool map(uint32_t firstPage, uint32_t count);
    // Takes the pages out of the window again, keeping the reservation.
    bool unmap();
    // Gives everything back.
    void release();

    uint32_t pageCount() const { return m_pages; }
    uint8_t* window() const { return m_window; }

private:
    int m_fd = -1;
    uint32_t m_pages = 0;
    uint8_t* m_window = nullptr;
    size_t m_windowBytes = 0;
    size_t m_mappedBytes = 0;
    bool m_lockWarned = false;
};

// Ordinary memory committed up front (MAP_POPULATE), zeroed, for the blocks of a disk.
uint8_t* CommittedMemory_Allocate(size_t bytes);
void CommittedMemory_Free(uint8_t* memory, size_t bytes);
