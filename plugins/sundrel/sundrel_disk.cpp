/*
 * Implements a RAM disk whose first sectors lie in physical pages, seen through a movable window,
 * and whose remaining sectors lie in ordinary memory blocks. Sundrel_Create takes as many pages as
 * it is granted, fills the rest with blocks, formats the disk if asked and opens it last. Reads
 * and writes share one path: transfer checks the range and splits the request at m_aweSectors
 * between transferAwe and transferBlocks. The window is shared by all callers of a disk and is
 * guarded by m_windowLock; the block list stays fixed until the destructor.
 */
#include "sundrel_disk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "options.h"
#include "plugin_log.h"
#include "pre_format.h"
#include "settings.h"

namespace {

const DirectAccessTexts kSundrelTexts = {
    "Sundrel_SscDispatch",
    "SSC: (0x%X), CDB: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n",
    "SCSIOP_XXX function (0x%X) not supported\n",
    STATUS_SUCCESS,
};

// Read when a disk is created, so a change affects later disks and not existing ones.
std::atomic<bool> g_physicalPages{false};

}  // namespace

void Sundrel_Init()
{
    g_physicalPages.store(PhysicalPages_Supported(SUNDREL_WINDOW_BYTES));
}

void Sundrel_Done() { g_physicalPages.store(false); }

bool Sundrel_PhysicalPagesBound() { return g_physicalPages.load(); }

uint32_t Sundrel_SizeOption(const char* value)
{
    if (value == nullptr)
        return 16;
    // Taken as unsigned: a negative number becomes very large and so the maximum.
    uint32_t size = static_cast<uint32_t>(Option_ParseNumber(value));
    if (size >= SUNDREL_MAX_MB)
        return SUNDREL_MAX_MB;
    if (size <= SUNDREL_MIN_MB)
        return SUNDREL_MIN_MB;
    return size;
}

SundrelDisk::SundrelDisk() : DirectAccessDevice(kSundrelTexts) {}

SundrelDisk::~SundrelDisk()
{
    // Blocks, the window mapping, the pages and the window go back in reverse order of taking.
    for (auto it = m_blocks.rbegin(); it != m_blocks.rend(); ++it)
        CommittedMemory_Free(it->memory, it->bytes);
    m_blocks.clear();
    m_pages.unmap();
    m_pages.release();
}

NTSTATUS SundrelDisk::close()
{
    // Memory is released when the last call that uses the disk has left it (the destructor).
    m_open.store(false);
    return STATUS_SUCCESS;
}

NTSTATUS SundrelDisk::Sundrel_Create(std::shared_ptr<SundrelDisk>& out, uint32_t sizeMb, bool format)
{
    static const char* const op = "Sundrel_Create";
    const uint64_t sectors64 = static_cast<uint64_t>(sizeMb) * 2048;
    // The sector count must fit in 32 bits: 2097151 MB is the largest size that does, as 2097152 *
    // 2048 is 2^32.
    if (sizeMb < SUNDREL_MIN_MB || sectors64 > UINT32_MAX) {
        Log_Error(op, "Sundrel size bad (%u) !\n", sizeMb);
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<SundrelDisk> disk(new (std::nothrow) SundrelDisk());
    if (disk == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;

    disk->m_sectors = static_cast<uint32_t>(sectors64);
    Log_Notice(op, "Creating Ram Disk: %u MB (%u sectors)...\n", sizeMb, disk->m_sectors);
    // A cylinder has 512 sectors (32 tracks of 16). A megabyte is 2048 sectors, so this divides
    // without remainder.
    disk->m_cylinders = disk->m_sectors / 512;
    Log_Notice(op, "Sundrel_Create(): Disk geometry: Sect/Track= %d, Tracks/Cyl= %d, Ncyl= %d, TotalSectors: %u\n",
               static_cast<int>(disk->m_sectorsPerTrack), static_cast<int>(disk->m_heads),
               static_cast<int>(disk->m_cylinders), disk->m_sectors);
    const uint64_t diskBytes = sectors64 * DA_SECTOR_SIZE;

    const size_t pageSize = PhysicalPages_PageSize();
    disk->m_sectorsPerPage = static_cast<uint32_t>(pageSize / DA_SECTOR_SIZE);
    disk->m_pagesPerWindow = static_cast<uint32_t>(SUNDREL_WINDOW_BYTES / pageSize);
    if (Sundrel_PhysicalPagesBound()) {
        // Pages are requested for the whole disk and fewer may be granted. A 20 MB disk with 4 KiB
        // pages wants 5120; with 2048 granted, sectors 0 to 16383 lie in pages and the other 24576
        // in blocks.
        uint32_t wanted = static_cast<uint32_t>(diskBytes / pageSize);
        uint32_t granted = disk->m_pages.allocate(wanted);
        if (granted == 0) {
            Log_Notice(op, "Sundrel_Create(): Allocation of AWE pages failed!\n");
        } else if (!disk->m_pages.reserveWindow(SUNDREL_WINDOW_BYTES)) {
            Log_Error(op, "Sundrel_Create(): Cannot allocate AWE window.\n");
            // Pages without a window cannot be reached. Releasing them sets pageCount to 0, so the
            // whole disk goes into blocks and creation continues.
            disk->m_pages.release();
        } else {
            Log_Notice(op, "Sundrel_Create(): %d AWE pages were allocated.\n", static_cast<int>(granted));
        }
    }
    // The border between the two kinds of memory; 0 when no pages were obtained.
    disk->m_aweSectors = disk->m_pages.pageCount() * disk->m_sectorsPerPage;

    // The rest in blocks of 8 MiB; the last one holds only what is left.
    const uint64_t restSectors = disk->m_sectors - disk->m_aweSectors;
    // Rounded up: 24576 sectors in blocks of 16384 make two blocks, the second with 8192 sectors
    // or 4 MiB.
    const uint64_t blockCount = (restSectors + SUNDREL_BLOCK_SECTORS - 1) / SUNDREL_BLOCK_SECTORS;
    // With the room reserved, push_back below cannot fail for lack of memory and lose a block that
    // was just allocated.
    disk->m_blocks.reserve(blockCount);
    for (uint64_t i = 0; i < blockCount; ++i) {
        uint64_t left = (restSectors - i * SUNDREL_BLOCK_SECTORS) * DA_SECTOR_SIZE;
        size_t bytes = static_cast<size_t>(std::min<uint64_t>(SUNDREL_WINDOW_BYTES, left));
        uint8_t* memory = CommittedMemory_Allocate(bytes);
        if (memory == nullptr) {
            Log_Error(op, "Sundrel_Create(): (block %d, len: %u) allocation failed!\n", static_cast<int>(i),
                      static_cast<unsigned>(bytes));
            return STATUS_INSUFFICIENT_RESOURCES;   // the destructor gives back what was taken
        }
        disk->m_blocks.push_back(Block{memory, bytes});
    }
    Log_Notice(op, "Sundrel_Create(): %d memory blocks were allocated.\n", static_cast<int>(blockCount));

    if (format) {
        PRT_GEOMETRY geometry{disk->m_cylinders, disk->m_heads, disk->m_sectorsPerTrack, disk->m_sectors};
        // transfer refuses a disk that is not open, so it is opened just for the format. Nobody
        // else can reach it yet, because out is still unset.
        disk->m_open.store(true);
        // A plain pointer is enough, since the writer is used only during this call and disk
        // outlives it.
        SundrelDisk* raw = disk.get();
        NTSTATUS status = Sundrel_PreFormat(geometry, Sundrel_VolumeSerial(),
                                            [raw](uint32_t first, uint32_t count, const uint8_t* buffer) {
                                                return raw->Sundrel_WriteSectors(
                                                    first, count, buffer, static_cast<uint64_t>(count) * 512);
                                            });
        disk->m_open.store(false);
        if (!NT_SUCCESS(status))
            return status;
    }
    disk->Sundrel_BuildInquiry();
    disk->m_open.store(true);
    // Handed out only when complete; on the earlier returns out stays unchanged and the destructor
    // frees the memory.
    out = std::move(disk);
    return STATUS_SUCCESS;
}

void SundrelDisk::Sundrel_BuildInquiry()
{
    char product[32];
    // The trailing spaces pad a one-digit size to 16 characters, the length of the product field
    // in SCSI inquiry data. Sizes with more digits make the text longer than that.
    std::snprintf(product, sizeof(product), "RAM DISK %u MB   ", m_sectors / 2048);
    Inquiry_BuildDirectAccess(m_inquiry, product, "Sundrel_BuildInquiry");
}

NTSTATUS SundrelDisk::Sundrel_ReadSectors(uint64_t first, uint32_t count, void* buffer, uint64_t bufferSize)
{
    return transfer(first, count, static_cast<uint8_t*>(buffer), bufferSize, false);
}

NTSTATUS SundrelDisk::Sundrel_WriteSectors(uint64_t first, uint32_t count, const void* buffer, uint64_t bufferSize)
{
    // The copy goes from buffer to the disk; the pointer is not written through.
    return transfer(first, count, static_cast<uint8_t*>(const_cast<void*>(buffer)), bufferSize, true);
}

NTSTATUS SundrelDisk::transfer(uint64_t first, uint32_t count, uint8_t* buffer, uint64_t bufferSize, bool write)
{
    const uint64_t bytes = static_cast<uint64_t>(count) * DA_SECTOR_SIZE;
    // first is compared before the subtraction, which could otherwise wrap around. A count of 0 is
    // accepted even at first == m_sectors and with a null buffer.
    if (!m_open.load() || first > m_sectors || count > m_sectors - first || bufferSize < bytes ||
        (count != 0 && buffer == nullptr))
        return STATUS_UNSUCCESSFUL;
    uint64_t done = 0;
    if (first < m_aweSectors) {
        // With the border at 16384, a request for 8 sectors from 16380 takes 4 from the pages and
        // 4 from the start of block 0, continuing 2048 bytes into the buffer.
        uint64_t inPages = std::min<uint64_t>(count, m_aweSectors - first);
        NTSTATUS status = transferAwe(first, inPages, buffer, write);
        if (!NT_SUCCESS(status))
            return status;
        done = inPages;
    }
    if (done < count)
        transferBlocks(first + done - m_aweSectors, count - done, buffer + done * DA_SECTOR_SIZE, write);
    return STATUS_SUCCESS;
}

// Expects a range that lies wholly within the pages, as transfer ensures. If a later part of a
// request fails, the parts before it have already been copied.
NTSTATUS SundrelDisk::transferAwe(uint64_t first, uint64_t count, uint8_t* buffer, bool write)
{
    const char* const op = write ? "Sundrel_WriteSectorsAwe" : "Sundrel_ReadSectorsAwe";
    Log_Detail(op,
               write ? "Write AWE pages: dwStartSector %d, dwSectorsToWrite %d, pBuffer %x, dwBufferSize %d.\n"
                     : "Read AWE pages: dwStartSector %d, dwSectorsToRead %d, pBuffer %x, dwBufferSize %d.\n",
               static_cast<int>(first), static_cast<int>(count),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), static_cast<int>(count * DA_SECTOR_SIZE));
    const uint64_t pageSize = PhysicalPages_PageSize();
    uint64_t page = first / m_sectorsPerPage;
    // Sector 8003 with 8 sectors per page is page 1000, offset 3 * 512 = 1536.
    uint64_t offset = (first % m_sectorsPerPage) * DA_SECTOR_SIZE;
    uint64_t left = count * DA_SECTOR_SIZE;

    // Held over the whole loop, copying included: another thread that moved the window during a
    // memcpy would put other pages under the same addresses.
    std::lock_guard<std::mutex> guard(m_windowLock);
    while (left > 0) {
        uint8_t* data;
        uint64_t inWindow;   // offset of the data in the window
        // The wanted page is already in the window. If pages 1000 to 2999 are mapped, sector 16005
        // is page 2000 with offset 2560, found at 1000 * 4096 + 2560 = 4098560.
        if (m_mappedPages != 0 && page >= m_firstMappedPage && page < uint64_t{m_firstMappedPage} + m_mappedPages) {
            inWindow = (page - m_firstMappedPage) * pageSize + offset;
            Log_Detail(op, "Using the current region: MappedPage %d, Offset %d -> %d\n.",
                       static_cast<int>(m_firstMappedPage), static_cast<int>(offset), static_cast<int>(inWindow));
        } else {
            if (m_mappedPages != 0) {
                if (!m_pages.unmap()) {
                    Log_Error(op, "MapUserPhysicalPages(..., %d, NULL) failed (%d)!\n", static_cast<int>(m_mappedPages),
                              errno);
                    return STATUS_UNSUCCESSFUL;
                }
                // Cleared before the new mapping is tried, so if map fails the next request does
                // not take the empty window for a mapped one.
                m_mappedPages = 0;
            }
            // The window starts at the wanted page and takes as many pages as fit or remain: for
            // page 1000 of 3000, with 2048 per window, that is 2000. When all granted pages fit, a
            // request for page 0 maps them all, and later requests need no remapping.
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(m_pagesPerWindow, m_pages.pageCount() - page));
            if (!m_pages.map(static_cast<uint32_t>(page), n)) {
                Log_Error(op, "MapUserPhysicalPages(..., %d, %d) failed (%d)!\n", static_cast<int>(n),
                          static_cast<int>(page), errno);
                return STATUS_UNSUCCESSFUL;
            }
            m_firstMappedPage = static_cast<uint32_t>(page);
            m_mappedPages = n;
            Log_Detail(op, "Map region: MappedPage %d, NumberOfMappedPages %d\n.", static_cast<int>(page),
                       static_cast<int>(n));
            inWindow = offset;
        }
        data = m_pages.window() + inWindow;
        // Copies up to the end of the mapped region at most. What is left continues on the page
        // after it with offset 0, which forces a new mapping in the next round.
        uint64_t chunk = std::min<uint64_t>(left, uint64_t{m_mappedPages} * pageSize - inWindow);
        if (write)
            std::memcpy(data, buffer, chunk);
        else
            std::memcpy(buffer, data, chunk);
        buffer += chunk;
        left -= chunk;
        page = uint64_t{m_firstMappedPage} + m_mappedPages;
        offset = 0;
    }
    return STATUS_SUCCESS;
}

// Here first counts from the start of the blocks and not of the disk; transfer has already
// subtracted m_aweSectors. No lock is needed to find the memory, since blocks do not move.
void SundrelDisk::transferBlocks(uint64_t first, uint64_t count, uint8_t* buffer, bool write)
{
    Log_Detail(write ? "Sundrel_WriteSectorsNormal" : "Sundrel_ReadSectorsNormal",
               write ? "Write blocks: dwStartSector %d, dwSectorsToWrite %d, pBuffer %x, dwBufferSize %d.\n"
                     : "Read blocks: dwStartSector %d, dwSectorsToRead %d, pBuffer %x, dwBufferSize %d.\n",
               static_cast<int>(first), static_cast<int>(count),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), static_cast<int>(count * DA_SECTOR_SIZE));
    uint64_t block = first / SUNDREL_BLOCK_SECTORS;
    uint64_t offset = (first % SUNDREL_BLOCK_SECTORS) * DA_SECTOR_SIZE;
    uint64_t left = count * DA_SECTOR_SIZE;
    while (left > 0 && block < m_blocks.size()) {
        const Block& b = m_blocks[block];
        // Limited by the block's own size, because the last one may be shorter. Eight sectors from
        // 16380 copy 2048 bytes at the end of block 0, then 2048 from the start of block 1.
        uint64_t chunk = std::min<uint64_t>(left, b.bytes - offset);
        if (write)
            std::memcpy(b.memory + offset, buffer, chunk);
        else
            std::memcpy(buffer, b.memory + offset, chunk);
        buffer += chunk;
        left -= chunk;
        ++block;
        offset = 0;
    }
}
