// The RAM disk's pre-format: a master boot record with one active partition from the second track to
// the end of the disk, and in it an empty FAT16 volume labelled "KELVOR_DISK".
#pragma once

#include <cstdint>
#include <functional>

#include "ssc_port.h"

constexpr uint32_t SUNDREL_BOOT_CODE_SIZE = 446;
extern const uint8_t SUNDREL_BOOT_CODE[SUNDREL_BOOT_CODE_SIZE];

struct PRT_GEOMETRY {
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectorsPerTrack;
    uint32_t totalSectors;
};

// One partition before it is encoded; type 0 is an empty entry.
struct PRT_DESC {
    uint32_t startHead;
    uint32_t startCylinder;
    uint32_t startSector;
    uint32_t endHead;
    uint32_t endCylinder;
    uint32_t endSector;
    uint32_t startLba;
    uint32_t sectorCount;
    uint8_t bootFlag;
    uint8_t type;
};

struct PRT_MBR {
    PRT_DESC partitions[4];
    uint16_t signature;
};

// Entry 1: active, type 0x04 below 65536 sectors else 0x06, CHS 0/1/1 to the last cylinder (at most
// 8191), last head and last sector of the track; entries 2..4 empty; signature 0xAA55.
void Sundrel_PRT_init(const PRT_GEOMETRY& geometry, PRT_MBR& mbr);
// Start sector number and count from the CHS start and end; all zero for an empty entry.
void Sundrel_PRT_fix_BN(const PRT_GEOMETRY& geometry, PRT_DESC& partition, int number);
bool Sundrel_PRT_valid_CHS(const PRT_DESC& partition);
// Encodes one 16-byte entry.
void Sundrel_PRT_make(const PRT_DESC& partition, uint32_t lbaBase, uint8_t entry[16]);
// Sector 0: boot code, entry 1 at 446, entries 2..4 zero, signature at 510.
void Sundrel_MBR_make(const PRT_MBR& mbr, uint8_t sector[512]);

// Writes count sectors from buffer at sector first; 0 or a failure status.
using SectorWriter = std::function<NTSTATUS(uint32_t first, uint32_t count, const uint8_t* buffer)>;

// The layout numbers of the volume on a disk of totalSectors.
struct FatLayout {
    uint32_t volumeSectors;     // V
    uint32_t sectorsPerCluster;
    uint32_t fatEntries;        // N
    uint32_t sectorsPerFat;
    uint32_t rootDirectorySector;   // absolute sector of the first root directory sector
};
FatLayout Sundrel_FatLayout(uint32_t totalSectors);

// Builds the 512-byte FAT16 boot sector.
void Sundrel_BuildBootSector(const PRT_GEOMETRY& geometry, const FatLayout& layout, uint32_t serial,
                             uint8_t sector[512]);

// The volume serial: the low 32 bits of the current time in 100 ns units since 1601.
uint32_t Sundrel_VolumeSerial();

// Writes the boot sector (sector 16), the FAT (17 on) and the first root directory sector. The other
// sectors are left as they are (zero on a new disk).
NTSTATUS Sundrel_FormatDisk(const PRT_GEOMETRY& geometry, uint32_t serial, const SectorWriter& write);

// Sector 0 and the volume: what a disk created with `format` "yes" starts with.
NTSTATUS Sundrel_PreFormat(const PRT_GEOMETRY& geometry, uint32_t serial, const SectorWriter& write);
