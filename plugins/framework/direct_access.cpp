/*
 * Runs SCSI disk commands to completion on the calling thread. dispatch refuses requests it cannot
 * serve, offers the rest to the back end's intercept, and falls back to the command table in
 * execute, which hands MODE SENSE and READ/WRITE to helpers of their own. A handler reports in two
 * places: the request's fields, through Request_SetGood or Request_SetFailed, and the
 * CommandOutcome, which carries status and sense data to Request_Complete. m_sense is the state
 * shared between commands: it is passed to Request_Complete and read by REQUEST SENSE.
 */
#include "direct_access.h"

#include <algorithm>
#include <cstring>

#include "plugin_log.h"
#include "scsi_bytes.h"

void Request_SetGood(SSC_REQUEST_BLOCK* request, uint32_t transferLength)
{
    request->SscStatus = SSC_STATUS_SUCCESS;
    request->ScsiStatus = SSC_SCSI_STATUS_GOOD;
    request->TransferLength = transferLength;
}

// ScsiStatus is left as it is, unlike in Request_SetGood. The returned status and the sense codes
// travel separately in the CommandOutcome, so a handler that needs a particular error must fill
// that in as well.
void Request_SetFailed(SSC_REQUEST_BLOCK* request)
{
    request->SscStatus = SSC_STATUS_ERROR;
    request->TransferLength = 0;
}

// The work is finished before this returns, so the completion routine and its contexts are not
// used. Refusals leave through Request_Complete too, just like executed commands.
NTSTATUS DirectAccessDevice::dispatch(SSC_REQUEST_BLOCK* request, void* data, SSC_COMPLETION_ROUTINE completion,
                                      uintptr_t context1, uintptr_t context2, uintptr_t context3)
{
    (void)completion;
    (void)context1;
    (void)context2;
    (void)context3;
    const char* op = m_texts.dispatchOperation;
    Log_Enter(op);
    const uint8_t* cdb = request->Cdb;
    Log_Detail(op, m_texts.entryFormat, static_cast<unsigned>(reinterpret_cast<uintptr_t>(request)), cdb[0], cdb[1],
               cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9], cdb[10], cdb[11]);

    CommandOutcome outcome;
    // The engine's own handlers do not set a status on success, so this value is what a good
    // command passes to Request_Complete.
    outcome.status = m_texts.initialStatus;
    if (request->Lun != 0) {
        Log_Notice(op, "LUN != 0\n");
        Request_SetFailed(request);
        outcome.status = STATUS_UNSUCCESSFUL;
    } else if (request->TransferLength != 0 && data == nullptr) {
        // A transfer length without a buffer would make every copy below write through null.
        Log_Error(op, "no data buffer for a transfer length of %u\n", request->TransferLength);
        Request_SetFailed(request);
        outcome.status = STATUS_INVALID_PARAMETER;
    } else if (!intercept(request, data, outcome)) {
        // data may still be null here, but then TransferLength is 0. The handlers' length checks
        // depend on that pairing to keep away from a null buffer.
        execute(request, static_cast<uint8_t*>(data), outcome);
    }
    return Request_Complete(request, outcome, m_sense, op);
}

void DirectAccessDevice::execute(SSC_REQUEST_BLOCK* request, uint8_t* data, CommandOutcome& outcome)
{
    const char* op = m_texts.dispatchOperation;
    const uint8_t* cdb = request->Cdb;
    const uint32_t transfer = request->TransferLength;
    switch (cdb[0]) {
    case SCSIOP_TEST_UNIT_READY:
        Log_Detail(op, "SCSIOP_TEST_UNIT_READY...\n");
        Request_SetGood(request, 0);
        break;

    case SCSIOP_REQUEST_SENSE: {
        Log_Detail(op, "SCSIOP_REQUEST_SENSE...\n");
        // Taken into a full-size local first because the caller's buffer may be shorter. A
        // transfer of 8 receives the first 8 bytes; a longer one than SSC_SENSE_LENGTH is padded
        // with zeros.
        uint8_t sense[SSC_SENSE_LENGTH];
        m_sense.take(sense);
        if (transfer != 0) {
            std::memset(data, 0, transfer);
            std::memcpy(data, sense, std::min<uint32_t>(transfer, SSC_SENSE_LENGTH));
        }
        Request_SetGood(request, transfer);
        break;
    }

    case SCSIOP_INQUIRY:
        Log_Detail(op, "SCSIOP_INQUIRY...\n");
        // 36 bytes is the least accepted, and at most DA_INQUIRY_SIZE are copied. A transfer of
        // 255 therefore reports 96, and the bytes after those are not written.
        if (transfer < 36) {
            Log_Error(op, "SCSIOP_INQUIRY: buffer too small !\n");
            Request_SetFailed(request);
            outcome.status = STATUS_BUFFER_TOO_SMALL;
        } else {
            uint32_t n = std::min<uint32_t>(transfer, DA_INQUIRY_SIZE);
            std::memcpy(data, inquiryData(), n);
            Request_SetGood(request, n);
        }
        break;

    case SCSIOP_MODE_SENSE:
        modeSense(request, data, outcome);
        break;

    case SCSIOP_START_STOP_UNIT:
        Log_Detail(op, "SCSIOP_START_STOP_UNIT...\n");
        Request_SetGood(request, 0);
        break;

    case SCSIOP_READ_CAPACITY:
        Log_Detail(op, "SCSIOP_READ_CAPACITY...\n");
        if (transfer < 8) {
            Log_Error(op, "SCSIOP_READ_CAPACITY: buffer too small (%d) !\n", static_cast<int>(transfer));
            Request_SetFailed(request);
            outcome.status = STATUS_BUFFER_TOO_SMALL;
        } else {
            // The whole buffer is cleared, although only the 8 bytes filled below are reported as
            // transferred.
            std::memset(data, 0, transfer);
            // A disk of 0 sectors reports last sector 0xFFFFFFFF, as the 32-bit subtraction gives.
            Scsi_Put32(data, sectorCount() - 1);
            Scsi_Put32(data + 4, sectorSize());
            Request_SetGood(request, 8);
        }
        break;

    case SCSIOP_READ:
    case SCSIOP_WRITE:
        readWrite(request, data, cdb[0] == SCSIOP_WRITE, outcome);
        break;

    case SCSIOP_VERIFY:
        Log_Detail(op, "SCSIOP_VERIFY...\n");
        // Nothing is compared: the sectors are in memory or on a file that reads back what was written.
        Request_SetGood(request, static_cast<uint32_t>(Scsi_Get16(cdb + 7)) * DA_SECTOR_SIZE);
        break;

    case SCSIOP_REPORT_LUNS:
        Log_Detail(op, "SCSIOP_REPORT_LUNS...\n");
        if (transfer < 16) {
            Log_Error(op, "SCSIOP_REPORT_LUNS: buffer too small (%d) !\n", static_cast<int>(transfer));
            Request_SetFailed(request);
            outcome.status = STATUS_BUFFER_TOO_SMALL;
        } else {
            std::memset(data, 0, transfer);
            // The list length counts only the entries, 8 bytes for one LUN. The entry itself, in
            // bytes 8 to 15, is LUN 0 and was already written as zeros by the memset.
            Scsi_Put32(data, 8);
            Request_SetGood(request, 16);
        }
        break;

    default:
        Log_Error(op, m_texts.unsupportedFormat, static_cast<unsigned>(cdb[0]));
        Request_SetFailed(request);
        outcome.status = STATUS_INVALID_DEVICE_REQUEST;
        outcome.senseKey = SENSE_KEY_ILLEGAL_REQUEST;
        outcome.additionalSenseCode = SENSE_ASC_INVALID_FIELD_IN_CDB;
        break;
    }
}

// Builds the reply front to back: a 4-byte header, an 8-byte block descriptor, then the requested
// pages that fit. used is the write position and room the bytes left after it; both must move
// together with data[0] when a page is added.
void DirectAccessDevice::modeSense(SSC_REQUEST_BLOCK* request, uint8_t* data, CommandOutcome& outcome)
{
    const char* op = m_texts.dispatchOperation;
    const uint8_t page = request->Cdb[2] & 0x3F;
    const uint32_t transfer = request->TransferLength;
    Log_Notice(op, "SCSIOP_MODE_SENSE (Page: 0x%X, AllocLength: 0x%X)...\n", static_cast<unsigned>(page),
               static_cast<unsigned>(request->Cdb[4]));
    if (transfer < 12) {
        Log_Error(op, "Buffer too small!\n");
        Request_SetFailed(request);
        outcome.status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    std::memset(data, 0, transfer);
    // The length byte does not count itself, so header and block descriptor give 12 - 1 = 11. Page
    // 0x3F with room for both pages ends at 11 + 24 + 12 = 47 for 48 bytes.
    data[0] = 11;
    data[3] = 8;
    Scsi_Put24(data + 9, DA_SECTOR_SIZE);
    uint32_t used = 12;
    uint32_t room = transfer - 12;
    bool written = false;
    // A page that does not fit is left out whole, not cut short. With page 0x3F and a transfer of
    // 30, room is 18: this page is skipped, the 12-byte one below is still written, and data[0]
    // becomes 23.
    if ((page == 0x04 || page == 0x3F) && room >= 24) {
        uint8_t* p = data + used;
        p[0] = 0x04;
        // The page length leaves out the page's first two bytes: 24 - 2 = 0x16 here, and 12 - 2 =
        // 0x0A for the page below.
        p[1] = 0x16;
        Scsi_Put24(p + 2, cylinders());
        p[5] = static_cast<uint8_t>(heads());
        data[0] = static_cast<uint8_t>(data[0] + 24);
        used += 24;
        room -= 24;
        written = true;
    }
    if ((page == 0x1C || page == 0x3F) && room >= 12) {
        uint8_t* p = data + used;
        p[0] = 0x1C;
        p[1] = 0x0A;
        data[0] = static_cast<uint8_t>(data[0] + 12);
        used += 12;
        room -= 12;
        written = true;
    }
    // Page 0x00 is answered with header and block descriptor alone, and 0x3F succeeds even if
    // neither page fitted. A single page that did not fit is refused below like an unknown one.
    if (page == 0x00 || page == 0x3F || written) {
        Request_SetGood(request, transfer);
        return;
    }
    Log_Notice(op, "SCSIOP_MODE_SENSE: Page 0x%X not supported!\n", static_cast<unsigned>(page));
    Request_SetFailed(request);
    outcome.senseKey = SENSE_KEY_ILLEGAL_REQUEST;
    outcome.additionalSenseCode = SENSE_ASC_INVALID_FIELD_IN_CDB;
}

void DirectAccessDevice::readWrite(SSC_REQUEST_BLOCK* request, uint8_t* data, bool write, CommandOutcome& outcome)
{
    const char* op = m_texts.dispatchOperation;
    // The block address is in CDB bytes 2 to 5 and the block count in bytes 7 and 8, both
    // big-endian. Widening to 64 bits here keeps the later sum and product from wrapping.
    const uint64_t first = Scsi_Get32(request->Cdb + 2);
    const uint32_t count = Scsi_Get16(request->Cdb + 7);
    const uint64_t needed = static_cast<uint64_t>(count) * DA_SECTOR_SIZE;
    Log_Detail(op, "SCSIOP_%s - Offset: 0x%x, Length: 0x%x\n", write ? "WRITE" : "READ",
               static_cast<unsigned>(first), count);
    if (request->TransferLength < needed) {
        Log_Error(op, "Read/Write buffer size = %d bytes, must be at least %d bytes !\n",
                  static_cast<int>(request->TransferLength), static_cast<int>(needed));
        Request_SetFailed(request);
        outcome.status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    const uint64_t end = first + count;     // 64-bit: LBA 0xFFFFFFFF plus a count does not wrap
    // end is one past the last sector, so it may equal sectorCount(). On a disk of 2048 sectors,
    // first 2040 with count 8 passes and count 9 fails. The test also applies to a count of 0.
    if (end > sectorCount()) {
        Log_Error(op, "Read or write offset 0x%llX is out of border of 0x%X !\n",
                  static_cast<unsigned long long>(end), sectorCount());
        Request_SetFailed(request);
        outcome.status = STATUS_UNSUCCESSFUL;
        return;
    }
    if (count == 0) {   // nothing to move; the buffer may be absent
        Request_SetGood(request, 0);
        return;
    }
    NTSTATUS status = write ? writeSectors(first, count, data, request->TransferLength)
                            : readSectors(first, count, data, request->TransferLength);
    if (!NT_SUCCESS(status)) {
        Log_Error(op, "HollrethRead[Write]() failed, status == 0x%X!\n", static_cast<unsigned>(status));
        Request_SetFailed(request);
        outcome.status = status;
        return;
    }
    // Reports what the CDB asked for, not the buffer size: 8 sectors give 4096 even when the
    // caller passed 8192 bytes.
    Request_SetGood(request, static_cast<uint32_t>(needed));
}
