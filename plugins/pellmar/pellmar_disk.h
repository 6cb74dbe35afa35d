// The image-file disk: the direct-access command set on an image file or raw volume, with SCSI-2
// reservations held by one iSCSI session.
#pragma once

#include "direct_access.h"
#include "disk_file.h"
#include "reservation.h"

#include <memory>

namespace pellmar {

// Writes the I/O and discovery layers' reports to the plug-in's log.
const LogSink& pluginLog();

class PellmarDisk : public DirectAccessDevice {
public:
    explicit PellmarDisk(std::unique_ptr<DiskFile> file);

    NTSTATUS unregisterSession(const SSC_SESSION_ID* session) override;

protected:
    uint32_t sectorCount() const override { return m_file->sectors(); }
    uint32_t cylinders() const override { return m_file->sectors() / kSectorsPerCylinder; }
    uint32_t heads() const override { return 32; }
    const uint8_t* inquiryData() const override { return m_inquiry; }
    NTSTATUS readSectors(uint64_t first, uint32_t count, void* buffer, uint64_t bufferSize) override;
    NTSTATUS writeSectors(uint64_t first, uint32_t count, const void* buffer, uint64_t bufferSize) override;
    bool intercept(SSC_REQUEST_BLOCK* request, void* data, CommandOutcome& outcome) override;

private:
    void reserveOrRelease(SSC_REQUEST_BLOCK* request, const SSC_SESSION_ID* session, CommandOutcome& outcome);

    std::unique_ptr<DiskFile> m_file;  // closed when the last user of the disk is gone
    uint8_t m_inquiry[DA_INQUIRY_SIZE] = {};
    Reservation m_reservation;
};

}  // namespace pellmar
