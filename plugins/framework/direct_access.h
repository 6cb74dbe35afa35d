// The direct-access (disk) command engine shared by the RAM disk and the image-file disk: TEST UNIT
// READY, REQUEST SENSE, INQUIRY, MODE SENSE(6), START STOP UNIT, READ CAPACITY(10), READ(10),
// WRITE(10), VERIFY(10), REPORT LUNS; everything else is refused with ILLEGAL REQUEST / 0x24 and
// STATUS_INVALID_DEVICE_REQUEST. A back end supplies the sectors, the geometry and the INQUIRY data,
// and may take a command before the engine (reservations).
//
// All range arithmetic is 64-bit: a request outside the disk touches no memory.
#pragma once

#include <cstdint>

#include "plugin_device.h"
#include "sense.h"

constexpr uint32_t DA_SECTOR_SIZE = 512;
constexpr uint32_t DA_INQUIRY_SIZE = 96;

// SCSI operation codes the engine knows.
constexpr uint8_t SCSIOP_TEST_UNIT_READY = 0x00;
constexpr uint8_t SCSIOP_REQUEST_SENSE = 0x03;
constexpr uint8_t SCSIOP_INQUIRY = 0x12;
constexpr uint8_t SCSIOP_RESERVE_UNIT = 0x16;
constexpr uint8_t SCSIOP_RELEASE_UNIT = 0x17;
constexpr uint8_t SCSIOP_MODE_SENSE = 0x1A;
constexpr uint8_t SCSIOP_START_STOP_UNIT = 0x1B;
constexpr uint8_t SCSIOP_READ_CAPACITY = 0x25;
constexpr uint8_t SCSIOP_READ = 0x28;
constexpr uint8_t SCSIOP_WRITE = 0x2A;
constexpr uint8_t SCSIOP_VERIFY = 0x2F;
constexpr uint8_t SCSIOP_REPORT_LUNS = 0xA0;

// Texts that differ between the plug-ins.
struct DirectAccessTexts {
    const char* dispatchOperation;   // "Sundrel_SscDispatch"
    const char* entryFormat;         // "SSC: (0x%X), CDB: %02X ... (12 bytes)\n"
    const char* unsupportedFormat;   // "SCSIOP_XXX function (0x%X) not supported\n"
    NTSTATUS initialStatus;          // the status result a command starts with
};

class DirectAccessDevice : public PluginDevice {
public:
    explicit DirectAccessDevice(const DirectAccessTexts& texts) : m_texts(texts) {}

    NTSTATUS dispatch(SSC_REQUEST_BLOCK* request, void* data, SSC_COMPLETION_ROUTINE completion,
                      uintptr_t context1, uintptr_t context2, uintptr_t context3) final;

    SenseState& sense() { return m_sense; }

protected:
    // ---- the back end ----
    virtual uint32_t sectorCount() const = 0;
    virtual uint32_t sectorSize() const { return DA_SECTOR_SIZE; }
    virtual uint32_t cylinders() const = 0;
    virtual uint32_t heads() const = 0;
    virtual const uint8_t* inquiryData() const = 0;     // DA_INQUIRY_SIZE bytes
    // Whole sectors; the engine has checked first + count <= sectorCount() and the buffer size.
    virtual NTSTATUS readSectors(uint64_t first, uint32_t count, void* buffer, uint64_t bufferSize) = 0;
    virtual NTSTATUS writeSectors(uint64_t first, uint32_t count, const void* buffer, uint64_t bufferSize) = 0;
    // Runs before the engine's command table. Returning true means the back end completed the command:
    // it set SscStatus, ScsiStatus and TransferLength and filled outcome; the engine then completes.
    virtual bool intercept(SSC_REQUEST_BLOCK* request, void* data, CommandOutcome& outcome)
    {
        (void)request;
        (void)data;
        (void)outcome;
        return false;
    }

private:
    void execute(SSC_REQUEST_BLOCK* request, uint8_t* data, CommandOutcome& outcome);
    void modeSense(SSC_REQUEST_BLOCK* request, uint8_t* data, CommandOutcome& outcome);
    void readWrite(SSC_REQUEST_BLOCK* request, uint8_t* data, bool write, CommandOutcome& outcome);

    DirectAccessTexts m_texts;
    SenseState m_sense;
};

// Marks a request completed with GOOD and the given transfer.
void Request_SetGood(SSC_REQUEST_BLOCK* request, uint32_t transferLength);
// Marks a request failed (SSC_STATUS_ERROR, no transfer).
void Request_SetFailed(SSC_REQUEST_BLOCK* request);
