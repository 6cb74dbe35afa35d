/*
 * Builds the starting content of a formatted disk in memory and hands it to a writer callback.
 * Sundrel_PreFormat describes the partition by cylinder, head and sector, derives its sector
 * numbers from that, encodes sector 0 and writes it, then lets Sundrel_FormatDisk lay out and
 * write the volume. The partition is computed from the geometry and the volume from the sector
 * count, so the constants here must agree with the geometry: VOLUME_START has to equal the sectors
 * of one track. No state is kept between calls.
 */
#include "pre_format.h"

#include <time.h>

#include <cstring>
#include <vector>

#include "plugin_log.h"

namespace {

// Stores the low 16 bits with the low byte first, byte by byte, so neither host byte order nor
// alignment of p matters. Higher bits are dropped.
void put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint32_t VOLUME_START = 16;          // the partition's first sector: the second track
constexpr uint32_t VOLUME_LIMIT = 4194304;      // sectors: 2 GiB
constexpr uint32_t ROOT_ENTRIES = 128;
// 128 entries of 32 bytes fill 8 sectors.
constexpr uint32_t ROOT_SECTORS = ROOT_ENTRIES * 32 / 512;
constexpr uint32_t RESERVED_SECTORS = 1;
constexpr char VOLUME_LABEL[] = "KELVOR_DISK";

}  // namespace

void Sundrel_PRT_init(const PRT_GEOMETRY& geometry, PRT_MBR& mbr)
{
    std::memset(&mbr, 0, sizeof(mbr));
    PRT_DESC& p = mbr.partitions[0];
    p.bootFlag = 0x80;
    p.type = geometry.totalSectors < 65536 ? 0x04 : 0x06;
    p.startCylinder = 0;
    p.startHead = 1;
    p.startSector = 1;
    p.endCylinder = geometry.cylinders > 0 ? geometry.cylinders - 1 : 0;
    // With 32 heads and 16 sectors per track, 8192 cylinders are 4194304 sectors, the same end as
    // VOLUME_LIMIT.
    if (p.endCylinder > 8191)
        p.endCylinder = 8191;
    p.endHead = geometry.heads > 0 ? geometry.heads - 1 : 0;
    // Sectors count from 1 within a track, so the last one equals the track's length.
    p.endSector = geometry.sectorsPerTrack;
    for (int i = 1; i < 4; ++i)
        mbr.partitions[i].type = 0;
    mbr.signature = 0xAA55;
    // Runs last, because it works from the type and the start and end set above.
    Sundrel_PRT_fix_BN(geometry, p, 3);
}

void Sundrel_PRT_fix_BN(const PRT_GEOMETRY& geometry, PRT_DESC& partition, int number)
{
    if (partition.type == 0) {
        partition = PRT_DESC{};
        return;
    }
    const uint64_t spt = geometry.sectorsPerTrack;
    const uint64_t heads = geometry.heads;
    // Sector numbers in a track start at 1, hence the - 1. For 64 cylinders, 32 heads and 16
    // sectors per track, start is 16 * 1 + 1 - 1 = 16, end is 16 * (63 * 32 + 31) + 15 = 32767 and
    // the count is 32752.
    uint64_t start = spt * (partition.startCylinder * heads + partition.startHead) + partition.startSector - 1;
    uint64_t end = spt * (partition.endCylinder * heads + partition.endHead) + partition.endSector - 1;
    if (end < start)
        Log_Error("Sundrel_PRT_fix_BN", "Start of partition #%d after end!", number);
    partition.sectorCount = static_cast<uint32_t>(end - start + 1);
    partition.startLba = static_cast<uint32_t>(start);
}

// These are the ranges an entry can hold: 8 bits for the head, 6 for the sector and 10 for the
// cylinder.
bool Sundrel_PRT_valid_CHS(const PRT_DESC& p)
{
    return p.startHead < 256 && p.endHead < 256 && p.startSector < 64 && p.endSector < 64 &&
           p.startCylinder < 1024 && p.endCylinder < 1024;
}

void Sundrel_PRT_make(const PRT_DESC& partition, uint32_t lbaBase, uint8_t entry[16])
{
    // The cylinders are limited in a copy, for the CHS bytes alone; startLba and sectorCount still
    // describe the full partition. After this, only a head or sector out of range can fail the
    // check below.
    PRT_DESC p = partition;
    if (p.startCylinder >= 1024)
        p.startCylinder = 1023;
    if (p.endCylinder >= 1024)
        p.endCylinder = 1023;
    std::memset(entry, 0, 16);
    entry[0] = p.bootFlag;
    if (Sundrel_PRT_valid_CHS(p)) {
        entry[1] = static_cast<uint8_t>(p.startHead);
        // The two high bits of the cylinder share a byte with the sector. End cylinder 1023 with
        // sector 16 gives 0xD0 here and 0xFF in the next byte.
        entry[2] = static_cast<uint8_t>((p.startSector & 0x3F) | ((p.startCylinder >> 2) & 0xC0));
        entry[3] = static_cast<uint8_t>(p.startCylinder);
        entry[5] = static_cast<uint8_t>(p.endHead);
        entry[6] = static_cast<uint8_t>((p.endSector & 0x3F) | ((p.endCylinder >> 2) & 0xC0));
        entry[7] = static_cast<uint8_t>(p.endCylinder);
    } else {
        entry[1] = entry[2] = entry[3] = 0xFF;
        entry[5] = entry[6] = entry[7] = 0xFF;
        Log_Notice("Sundrel_PRT_make", "Warning CHS values out of bounds only saving LBA values\n");
    }
    entry[4] = p.type;
    put32(entry + 8, p.startLba - lbaBase);
    put32(entry + 12, p.sectorCount);
}

void Sundrel_MBR_make(const PRT_MBR& mbr, uint8_t sector[512])
{
    std::memset(sector, 0, 512);
    // The boot code ends at byte 446, just where the partition table begins. Entries 2 to 4 keep
    // the zeros of the memset.
    std::memcpy(sector, SUNDREL_BOOT_CODE, SUNDREL_BOOT_CODE_SIZE);
    Sundrel_PRT_make(mbr.partitions[0], 0, sector + 446);
    put16(sector + 510, mbr.signature);
}

FatLayout Sundrel_FatLayout(uint32_t totalSectors)
{
    FatLayout layout{};
    uint32_t limited = totalSectors < VOLUME_LIMIT ? totalSectors : VOLUME_LIMIT;
    layout.volumeSectors = limited > VOLUME_START ? limited - VOLUME_START : 0;
    const uint32_t overhead = ROOT_SECTORS + RESERVED_SECTORS;
    // The FAT's own sectors are not deducted, so the number of clusters is rounded up and the FAT
    // has room for all of them.
    const uint32_t usable = layout.volumeSectors > overhead ? layout.volumeSectors - overhead : 0;
    uint32_t s = 1;
    // Doubles the cluster until there are fewer than 32768 entries, two of them reserved. 131072
    // sectors leave 131047 usable: 1 and 2 are too small, and 4 gives 32763 entries. At the 2 GiB
    // limit the loop stops at 128 with 32769 entries.
    while (usable / s + 2 >= 32768 && s < 128)
        s *= 2;
    layout.sectorsPerCluster = s;
    layout.fatEntries = usable / s + 2;
    // A sector holds 256 entries of 16 bits, rounded up: 32763 entries need 128 sectors, which
    // puts the root directory at 16 + 1 + 128 = 145.
    layout.sectorsPerFat = (layout.fatEntries + 255) / 256;
    layout.rootDirectorySector = VOLUME_START + RESERVED_SECTORS + layout.sectorsPerFat;
    return layout;
}

void Sundrel_BuildBootSector(const PRT_GEOMETRY& geometry, const FatLayout& layout, uint32_t serial,
                             uint8_t b[512])
{
    std::memset(b, 0, 512);
    // A short jump over the parameter fields to byte 62, then a NOP.
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "KELVOR  ", 8);
    put16(b + 11, 512);
    b[13] = static_cast<uint8_t>(layout.sectorsPerCluster);
    put16(b + 14, RESERVED_SECTORS);
    b[16] = 1;
    put16(b + 17, ROOT_ENTRIES);
    // The size goes into this 16-bit field or into the 32-bit one at 32; the field not used must
    // be 0.
    put16(b + 19, layout.volumeSectors < 65536 ? layout.volumeSectors : 0);
    b[21] = 0xF8;
    put16(b + 22, layout.sectorsPerFat);
    put16(b + 24, geometry.sectorsPerTrack);
    put16(b + 26, geometry.heads);
    put32(b + 28, 0);   // hidden sectors: 0, kept as the system writes it
    put32(b + 32, layout.volumeSectors >= 65536 ? layout.volumeSectors : 0);
    b[36] = 0x80;
    b[37] = 0;
    // Marks the serial, label and type fields that follow as present.
    b[38] = 0x29;
    put32(b + 39, serial);
    std::memcpy(b + 43, VOLUME_LABEL, 11);
    std::memcpy(b + 54, "FAT16   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
}

uint32_t Sundrel_VolumeSerial()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // 100 ns intervals since 1601-01-01.
    uint64_t ticks = (static_cast<uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(now.tv_nsec) / 100;
    // The low 32 bits repeat after about 429 seconds, so serials are not unique over time.
    return static_cast<uint32_t>(ticks);
}

NTSTATUS Sundrel_FormatDisk(const PRT_GEOMETRY& geometry, uint32_t serial, const SectorWriter& write)
{
    Log_Notice("Sundrel_FormatDisk",
               "Sundrel to format: Cylinders: %ld, TracksPerCylinder: %ld, SectorsPerTrack: %ld, BytesPerSector: %ld\n",
               static_cast<long>(geometry.cylinders), 32L, 16L, 512L);
    FatLayout layout = Sundrel_FatLayout(geometry.totalSectors);
    // At least one sector must remain for data. A disk of 26 sectors has a volume of 10, all taken
    // by 1 boot, 1 FAT and 8 root sectors, and is refused; 27 sectors pass.
    if (layout.volumeSectors <= ROOT_SECTORS + RESERVED_SECTORS + layout.sectorsPerFat)
        return STATUS_INVALID_PARAMETER;
    Log_Notice("Sundrel_FormatDisk", "Sundrel formatting: Root dir entries: %ld, Sectors/cluster: %ld\n",
               static_cast<long>(ROOT_ENTRIES), static_cast<long>(layout.sectorsPerCluster));

    uint8_t boot[512];
    Sundrel_BuildBootSector(geometry, layout, serial, boot);
    std::vector<uint8_t> fat(static_cast<size_t>(layout.sectorsPerFat) * 512, 0);
    // The first two entries are reserved: 0xFFF8 repeats the media byte of the boot sector and
    // 0xFFFF is an end mark.
    fat[0] = 0xF8;
    fat[1] = 0xFF;
    fat[2] = 0xFF;
    fat[3] = 0xFF;
    uint8_t root[512] = {};
    std::memcpy(root, VOLUME_LABEL, 11);
    // Attribute 0x08 makes this entry the volume label and not a file.
    root[11] = 0x08;

    // Each write runs only if the one before it succeeded, and the first failure is what the
    // caller gets.
    NTSTATUS status = write(VOLUME_START, 1, boot);
    if (NT_SUCCESS(status))
        status = write(VOLUME_START + RESERVED_SECTORS, layout.sectorsPerFat, fat.data());
    if (NT_SUCCESS(status))
        status = write(layout.rootDirectorySector, 1, root);
    return status;
}

NTSTATUS Sundrel_PreFormat(const PRT_GEOMETRY& geometry, uint32_t serial, const SectorWriter& write)
{
    PRT_MBR mbr;
    Sundrel_PRT_init(geometry, mbr);
    uint8_t sector[512];
    Sundrel_MBR_make(mbr, sector);
    NTSTATUS status = write(0, 1, sector);
    if (!NT_SUCCESS(status))
        return status;
    return Sundrel_FormatDisk(geometry, serial, write);
}
