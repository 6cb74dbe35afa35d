// The RAM disk: 512-byte sectors, the first ones in physical pages seen through an 8 MiB window, the
// rest in blocks of 8 MiB of committed memory. Contents start as zeros (or the pre-format) and are lost
// when the disk goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "direct_access.h"
#include "physical_pages.h"

constexpr uint32_t SUNDREL_WINDOW_BYTES = 8u << 20;
constexpr uint32_t SUNDREL_BLOCK_SECTORS = 16384;     // 8 MiB
constexpr uint32_t SUNDREL_MIN_MB = 8;
constexpr uint32_t SUNDREL_MAX_MB = 1024;

// Binds the physical-page layer (Sundrel_Init) and forgets it (Sundrel_Done).
void Sundrel_Init();
void Sundrel_Done();
bool Sundrel_PhysicalPagesBound();

// The `size` option in megabytes: default 16, taken as unsigned and limited to 8..1024.
uint32_t Sundrel_SizeOption(const char* value);

class SundrelDisk : public DirectAccessDevice {
public:
    // Builds and opens one disk of sizeMb megabytes, pre-formatted when format is set.
    static NTSTATUS Sundrel_Create(std::shared_ptr<SundrelDisk>& disk, uint32_t sizeMb, bool format);
    ~SundrelDisk() override;

    NTSTATUS close() override;

    NTSTATUS Sundrel_ReadSectors(uint64_t first, uint32_t count, void* buffer, uint64_t bufferSize);
    NTSTATUS Sundrel_WriteSectors(uint64_t first, uint32_t count, const void* buffer, uint64_t bufferSize);

    uint32_t sectors() const { return m_sectors; }
    uint32_t aweSectors() const { return m_aweSectors; }
    uint32_t blockCount() const { return static_cast<uint32_t>(m_blocks.size()); }

protected:
    uint32_t sectorCount() const override { return m_sectors; }
    uint32_t cylinders() const override { return m_cylinders; }
    uint32_t heads() const override { return m_heads; }
    const uint8_t* inquiryData() const override { return m_inquiry; }
    NTSTATUS readSectors(uint64_t first, uint32_t count, void* buffer, uint64_t bufferSize) override
    {
        return Sundrel_ReadSectors(first, count, buffer, bufferSize);
    }
    NTSTATUS writeSectors(uint64_t first, uint32_t count, const void* buffer, uint64_t bufferSize) override
    {
        return Sundrel_WriteSectors(first, count, buffer, bufferSize);
    }

private:
    SundrelDisk();
    NTSTATUS transfer(uint64_t first, uint32_t count, uint8_t* buffer, uint64_t bufferSize, bool write);
    NTSTATUS transferAwe(uint64_t first, uint64_t count, uint8_t* buffer, bool write);
    void transferBlocks(uint64_t first, uint64_t count, uint8_t* buffer, bool write);
    void Sundrel_BuildInquiry();

    uint32_t m_sectors = 0;
    uint32_t m_sectorsPerTrack = 16;
    uint32_t m_heads = 32;
    uint32_t m_cylinders = 0;
    std::atomic<bool> m_open{false};
    uint8_t m_inquiry[DA_INQUIRY_SIZE] = {};

    // Physical pages and their window; the mapping state is used by one request at a time.
    std::mutex m_windowLock;
    PhysicalPages m_pages;
    uint32_t m_sectorsPerPage = 0;
    uint32_t m_pagesPerWindow = 0;
    uint32_t m_aweSectors = 0;
    uint32_t m_firstMappedPage = 0;
    uint32_t m_mappedPages = 0;

    struct Block {
        uint8_t* memory;
        size_t bytes;
    };
    std::vector<Block> m_blocks;
};
