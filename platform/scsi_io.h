// SCSI commands through SG_IO, the SCSI address (SCSI_IOCTL_GET_IDLUN), INQUIRY texts, the block-queue
// limits of a node's adapter and the "disk in use" test, all through a ScsiSystem boundary.
#pragma once

#include <cstdint>
#include <string>

#include "platform/scsi_system.h"

namespace platform {

enum class ScsiDirection { None, In, Out };

constexpr uint32_t kScsiSenseLength = 18;

struct ScsiCommand {
    uint8_t cdb[16] = {};
    uint8_t cdbLength = 0;
    ScsiDirection direction = ScsiDirection::None;
    void* data = nullptr;
    uint32_t dataLength = 0;
    uint64_t timeoutSeconds = 0;    // clamped to what SG_IO's 32-bit milliseconds hold
};

struct ScsiResult {
    int error = 0;                  // errno of a failed ioctl, else 0
    uint8_t scsiStatus = 0;
    uint16_t hostStatus = 0;
    uint16_t driverStatus = 0;
    uint8_t sense[kScsiSenseLength] = {};
    uint8_t senseLength = 0;
    uint32_t transferred = 0;       // bytes moved (dxfer_len - resid)
    // The call reached the device: the ioctl succeeded, no host error, no driver error but DRIVER_SENSE.
    bool delivered() const { return error == 0 && hostStatus == 0 && (driverStatus & ~0x08u) == 0; }
};

// The raw request block of SG_IO (the sg_io_hdr record followed by the CDB and sense areas it points at),
// so a failed call can be dumped before and after.
struct ScsiRawBlock {
    unsigned char bytes[160];
    uint32_t size = 0;
};

// One SG_IO call. before/after (optional) receive the request block as sent and as returned.
void scsiExecute(ScsiSystem& system, int fd, const ScsiCommand& command, ScsiResult& result,
                 ScsiRawBlock* before = nullptr, ScsiRawBlock* after = nullptr);

// SCSI_IOCTL_GET_IDLUN as the 8-byte address record: length 8, host (port), channel (path), target id, LUN.
// 0 or -errno.
int scsiGetAddress(ScsiSystem& system, int fd, uint8_t address[8]);

// Standard INQUIRY data: peripheral device type and the trimmed vendor, product and revision texts.
struct ScsiInquiryData {
    uint8_t deviceType = 0x1f;
    std::string vendor, product, revision;
};
// Parses standard INQUIRY data of length bytes; false when shorter than 5 bytes.
bool scsiParseInquiry(const uint8_t* data, uint32_t length, ScsiInquiryData& out);

// Block-queue limits of the adapter behind a node (sysfs queue/max_sectors_kb, max_segments, dma_alignment).
struct ScsiQueueLimits {
    uint64_t maxTransferBytes = 0;
    uint32_t maxSegments = 0;       // 0: unknown
    uint32_t alignmentMask = 0;
};
// 0, or -errno (ENODEV when the node has no block queue, e.g. a scanner's generic node).
int scsiQueueLimits(ScsiSystem& system, int fd, ScsiQueueLimits& limits);

// The disk behind a node (a whole disk, a CD drive, or the disk of a generic node): when it or one of its
// partitions is mounted or held by another device (device mapper, RAID, ...), returns true and a short reason.
bool scsiDiskInUse(ScsiSystem& system, int fd, std::string& reason);

}  // namespace platform
