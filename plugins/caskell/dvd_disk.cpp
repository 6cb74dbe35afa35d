#include "dvd_disk.h"

#include "plugin_log.h"
#include "scsi_bytes.h"
#include "sense.h"
#include "settings.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace caskell {
namespace {

constexpr const char kExec[] = "DvdDisk_ScsiExec";

constexpr uint8_t SCSIOP_TEST_UNIT_READY = 0x00;
constexpr uint8_t SCSIOP_REQUEST_SENSE = 0x03;
constexpr uint8_t SCSIOP_INQUIRY = 0x12;
constexpr uint8_t SCSIOP_MODE_SENSE = 0x1A;
constexpr uint8_t SCSIOP_START_STOP_UNIT = 0x1B;
constexpr uint8_t SCSIOP_MEDIUM_REMOVAL = 0x1E;
constexpr uint8_t SCSIOP_READ_CAPACITY = 0x25;
constexpr uint8_t SCSIOP_READ = 0x28;
constexpr uint8_t SCSIOP_READ_TOC = 0x43;
constexpr uint8_t SCSIOP_GET_CONFIGURATION = 0x46;
constexpr uint8_t SCSIOP_READ_DISC_INFORMATION = 0x51;
constexpr uint8_t SCSIOP_MODE_SENSE10 = 0x5A;
constexpr uint8_t SCSIOP_REPORT_LUNS = 0xA0;
constexpr uint8_t SCSIOP_READ12 = 0xA8;
constexpr uint8_t SCSIOP_READ_DVD_STRUCTURE = 0xAD;
constexpr uint8_t SCSIOP_SET_CD_SPEED = 0xBB;

constexpr uint8_t kAscLunNotSupported = 0x25;
constexpr uint8_t kAscMediumChanged = 0x28;

constexpr uint16_t kProfileDvdRom = 0x0010;

// GET CONFIGURATION features, in the order they are reported.
struct Feature {
    uint16_t code;
    uint8_t flags;  // version 0, persistent, current
    uint8_t length; // additional length
    uint8_t data[8];
};
// Codes must rise from entry to entry, because getConfiguration ends a single-feature search at
// the first code that is not below the requested one. A length may not exceed the eight bytes of
// data, as it is used directly as the copy size.
constexpr Feature kFeatures[] = {
    {0x0000, 0x03, 4, {0x00, 0x10, 0x01, 0x00}},  // profile list: DVD-ROM, current
    {0x0001, 0x03, 4, {0x00, 0x00, 0x00, 0x01}},  // core: physical interface SCSI
    {0x0002, 0x03, 4, {0x00, 0x00, 0x00, 0x00}},  // morphing
    {0x0003, 0x03, 4, {0x29, 0x00, 0x00, 0x00}},  // removable medium: tray, eject, lock
    {0x0010, 0x03, 8, {0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00}},  // random readable: 2048, blocking 1
    {0x001F, 0x03, 0, {}},                         // DVD read
    {0x0100, 0x03, 0, {}},                         // power management
    {0x0105, 0x03, 0, {}},                         // timeout
    {0x0107, 0x03, 4, {0x00, 0x00, 0x00, 0x00}},  // real time streaming
};

void logHexDump(const uint8_t* data, size_t length)
{
    // Tested first so that no text is built when the dump would not be logged.
    if (Log_Level() < 3)
        return;
    std::string text;
    char piece[8];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(piece, sizeof(piece), " %02X", data[i]);
        text += piece;
        if (i % 16 == 15)
            text += "\n";
    }
    text += "\n";
    Log_Printf("%s", text.c_str());
}

// Copies an answer into the data buffer; a zero length touches nothing (the buffer may be null then).
void copyOut(uint8_t* data, const void* answer, size_t length)
{
    if (length != 0)
        std::memcpy(data, answer, length);
}

unsigned long address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Adapts the image code's log callback to the plugin log. The object is static, so the returned
// reference stays valid, and each text passes through "%s" so that a percent sign in a file name
// is not read as a format.
const ImageLog& pluginLog()
{
    static const ImageLog log{[](LogKind kind, const char* operation, const std::string& text) {
        switch (kind) {
        case LogKind::Error:
            Log_Error(operation, "%s", text.c_str());
            break;
        case LogKind::Notice:
            Log_Notice(operation, "%s", text.c_str());
            break;
        case LogKind::Detail:
            Log_Detail(operation, "%s", text.c_str());
            break;
        }
    }};
    return log;
}

void DvdDisk_LbaToMsf(uint32_t sector, uint8_t msf[4])
{
    // Addresses start 150 frames (two seconds) in, at 75 frames a second: sector 0 gives 00:02:00
    // and sector 4350 gives 4500 frames, 01:00:00. The sum is 64-bit so that a sector number near
    // the 32-bit limit does not wrap.
    uint64_t frames = uint64_t{sector} + 150;
    msf[0] = 0;
    msf[1] = static_cast<uint8_t>(frames / (75 * 60));
    msf[2] = static_cast<uint8_t>((frames / 75) % 60);
    msf[3] = static_cast<uint8_t>(frames % 75);
}

// Sets out only at the very end, so on failure the caller's pointer is unchanged and the
// half-built disk is freed here.
NTSTATUS DvdDisk::create(const std::string& path, uint32_t type, bool buffering, std::shared_ptr<PluginDevice>& out)
{
    static const char* const op = "DvdDisk_Create";
    std::shared_ptr<DvdDisk> disk(new (std::nothrow) DvdDisk);
    if (!disk)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = DvdImage::open(path, type, buffering, pluginLog(), disk->image_);
    if (!NT_SUCCESS(status)) {
        Log_Error(op, "Image open error: '%s', Status = (0x%X)\n", path.c_str(), static_cast<unsigned>(status));
        Log_Error(op, "Failed with status (0x%X)!\n", static_cast<unsigned>(status));
        return status;
    }
    // Makes the first command that needs the medium fail once with "medium changed", as after
    // inserting a disc.
    disk->mediaChanged_ = true;
    Log_Notice(op, "DVD image '%s' (%u sectors) opened OK.\n", path.c_str(), disk->image_->sectors());
    disk->buildInquiry();
    out = std::move(disk);
    return STATUS_SUCCESS;
}

// Fills the answer once, from the identity in force when the disk is created; later INQUIRY
// commands only copy it.
void DvdDisk::buildInquiry()
{
    const PluginIdentity& identity = Settings_Identity();
    std::memset(inquiry_, 0, sizeof(inquiry_));
    inquiry_[0] = 0x05;     // CD/DVD device
    inquiry_[1] = 0x80;     // removable
    inquiry_[2] = 0x02;
    inquiry_[3] = 0x02;     // response data format 2
    // Counts the bytes after this one: 5 + 31 = 36, the smallest buffer that inquiry() accepts.
    inquiry_[4] = 31;       // additional length
    inquiry_[7] = 0x70;
    // The three fields have fixed widths and no terminating NUL, which is why the log line limits
    // each with a precision.
    std::memcpy(inquiry_ + 8, identity.vendor, 8);
    std::memcpy(inquiry_ + 16, identity.product, 16);
    std::memcpy(inquiry_ + 32, identity.revision, 4);
    Log_Notice("DvdDisk_BuildInquiry", "\n\tVendorId  = '%-8.8s'\n\tProductId = '%-16.16s'\n\tRevision  = '%-4.4s'\n",
               identity.vendor, identity.product, identity.revision);
}

NTSTATUS DvdDisk::close()
{
    image_->logClose(pluginLog());
    Log_Notice("DvdDisk_Close", "[0x%lX] terminating...\n", address(this));
    return STATUS_SUCCESS;
}

// Runs the command to its end before returning, so the completion routine is called on the
// caller's thread. The return value is always success; the outcome of the command is found in the
// request block.
NTSTATUS DvdDisk::dispatch(SSC_REQUEST_BLOCK* request, void* data, SSC_COMPLETION_ROUTINE completion,
                           uintptr_t context1, uintptr_t context2, uintptr_t context3)
{
    static const char* const op = "DvdDisk_SscDispatch";
    Log_Enter(op);
    // Without a data buffer the room counts as zero, whatever the block says. The handlers' size
    // checks then keep them from writing through the null pointer.
    Request r{request, static_cast<uint8_t*>(data), data != nullptr ? request->TransferLength : 0};
    execute(r);
    complete(r, completion, context1, context2, context3);
    Log_Exit(op, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// Leaves r.transfer alone: callers set it to 0 themselves when no data is valid. The sense stays
// in the request until complete delivers it or keeps it for later.
void DvdDisk::setSense(Request& r, uint8_t key, uint8_t code)
{
    Sense_BuildFixed(r.sense, sizeof(r.sense), key, code);
    r.scsiStatus = SSC_SCSI_STATUS_CHECK_CONDITION;
}

void DvdDisk::invalidField(Request& r)
{
    r.transfer = 0;
    setSense(r, SENSE_KEY_ILLEGAL_REQUEST, SENSE_ASC_INVALID_FIELD_IN_CDB);
}

bool DvdDisk::mediaCheck(Request& r)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!mediaChanged_)
            return true;
        mediaChanged_ = false;
    }
    r.transfer = 0;
    // NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED (28/00) is reported as a unit attention, as SPC
    // defines it: initiators take it as a notice and retry, while NOT READY tells them the unit is unusable.
    setSense(r, SENSE_KEY_UNIT_ATTENTION, kAscMediumChanged);
    return false;
}

void DvdDisk::execute(Request& r)
{
    r.block->SscStatus = SSC_STATUS_SUCCESS;
    // Refused before anything else is looked at, so a command to another LUN, even an INQUIRY,
    // cannot use up the pending medium change.
    if (r.block->Lun != 0) {
        Log_Notice(kExec, "LUN != 0\n");
        r.transfer = 0;
        setSense(r, SENSE_KEY_ILLEGAL_REQUEST, kAscLunNotSupported);
        return;
    }
    const uint8_t* cdb = r.cdb();
    Log_Detail(kExec, "SSC: (0x%lX), CDB: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n",
               address(this), cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9],
               cdb[10], cdb[11]);
    // The handlers rely on this default and change the status only when they fail.
    r.scsiStatus = SSC_SCSI_STATUS_GOOD;
    switch (cdb[0]) {
    case SCSIOP_TEST_UNIT_READY:
        Log_Detail(kExec, "SCSIOP_TEST_UNIT_READY...\n");
        r.transfer = 0;
        // The result is not needed: on a change the check has already written the failing status.
        mediaCheck(r);
        break;
    case SCSIOP_REQUEST_SENSE:
        Log_Detail(kExec, "SCSIOP_REQUEST_SENSE...\n");
        requestSense(r);
        break;
    case SCSIOP_INQUIRY:
        Log_Detail(kExec, "SCSIOP_INQUIRY...\n");
        inquiry(r);
        break;
    case SCSIOP_MODE_SENSE:
    case SCSIOP_MODE_SENSE10:
        Log_Detail(kExec, "SCSIOP_MODE_SENSE...\n");
        modeSense(r);
        break;
    case SCSIOP_START_STOP_UNIT:
        Log_Notice(kExec, "SCSIOP_START_STOP_UNIT (Start: %d, Eject: %d)...\n", cdb[4] & 1, (cdb[4] >> 1) & 1);
        // The eject bit only marks the medium as changed; the image stays open, and the next
        // command that needs the medium reports the change once.
        if (cdb[4] & 0x02) {
            std::lock_guard<std::mutex> guard(lock_);
            mediaChanged_ = true;
        }
        r.transfer = 0;
        break;
    case SCSIOP_MEDIUM_REMOVAL:
        Log_Notice(kExec, "MediaRemoval: DVD disk (0x%lX), (%s)\n", address(this), (cdb[4] & 1) ? "prEvent" : "allow");
        r.transfer = 0;
        // mediaCheck takes lock_ itself and the mutex is not recursive, so the check must come
        // before the guard. If it fails, the removal lock keeps its old state.
        if (mediaCheck(r)) {
            std::lock_guard<std::mutex> guard(lock_);
            preventRemoval_ = (cdb[4] & 1) != 0;
        }
        break;
    case SCSIOP_READ_CAPACITY:
        Log_Detail(kExec, "SCSIOP_READ_CAPACITY...\n");
        readCapacity(r);
        break;
    case SCSIOP_READ:
    case SCSIOP_READ12:
        read(r);
        break;
    case SCSIOP_READ_TOC:
        Log_Notice(kExec, "SCSIOP_READ_TOC (format: 0x%X, Msf: %d)...\n", cdb[9] >> 6, (cdb[1] >> 1) & 1);
        readToc(r);
        break;
    case SCSIOP_GET_CONFIGURATION:
        Log_Notice(kExec, "SCSIOP_GET_CONFIGURATION...\n");
        getConfiguration(r);
        break;
    case SCSIOP_READ_DISC_INFORMATION:
        Log_Notice(kExec, "SCSIOP_READ_DISC_INFORMATION...\n");
        readDiscInformation(r);
        break;
    case SCSIOP_REPORT_LUNS:
        Log_Detail(kExec, "SCSIOP_REPORT_LUNS...\n");
        reportLuns(r);
        break;
    case SCSIOP_READ_DVD_STRUCTURE:
        Log_Notice(kExec, "SCSIOP_READ_DVD_STRUCTURE...\n");
        readDvdStructure(r);
        break;
    case SCSIOP_SET_CD_SPEED: {
        uint16_t speed = Scsi_Get16(cdb + 2);
        // Converts kB/s to a multiple of 175; the added 5 lets slightly low values count: 170
        // gives 1X, and 706 gives 711 / 175 = 4X.
        Log_Notice(kExec, "SCSIOP_SET_CD_SPEED to %dX\n", (speed + 5) / 175);
        {
            std::lock_guard<std::mutex> guard(lock_);
            readSpeed_ = speed;
        }
        r.transfer = 0;
        break;
    }
    default:
        Log_Error(kExec, "SSC_FUNCTION_EXECUTE_SCSI, SCSIOP_XXX function (0x%X) not supported\n", cdb[0]);
        invalidField(r);
        break;
    }
}

// Hands out the sense data that complete could not deliver, once, and zeros when there is none. It
// does not call mediaCheck, so asking for sense leaves a pending medium change in place.
void DvdDisk::requestSense(Request& r)
{
    r.transfer = std::min<uint32_t>(r.transfer, SSC_SENSE_LENGTH);
    std::lock_guard<std::mutex> guard(lock_);
    if (sensePending_) {
        copyOut(r.data, sense_, r.transfer);
        sensePending_ = false;
    } else if (r.transfer != 0) {
        std::memset(r.data, 0, r.transfer);
    }
}

void DvdDisk::inquiry(Request& r)
{
    // Vital product data pages (EVPD) are not offered: the standard data is returned for every request.
    if (r.transfer < 36) {
        Log_Error(kExec, "Buffer too small !\n");
        invalidField(r);
        return;
    }
    r.transfer = std::min<uint32_t>(r.transfer, kInquirySize);
    std::memcpy(r.data, inquiry_, r.transfer);
}

// Builds the answer in a local buffer as header, optional block descriptor and optional
// capabilities page, then copies as much as fits. The 6-byte and 10-byte commands differ in the
// size of the header and in where its fields lie.
void DvdDisk::modeSense(Request& r)
{
    const uint8_t* cdb = r.cdb();
    bool ten = cdb[0] == SCSIOP_MODE_SENSE10;
    uint8_t page = cdb[2] & 0x3F;
    if (ten)
        Log_Notice(kExec, "SCSIOP_MODE_SENSE10 (Page: 0x%X, AllocLength: 0x%X)...\n", page, Scsi_Get16(cdb + 7));
    else
        Log_Notice(kExec, "SCSIOP_MODE_SENSE (Page: 0x%X, AllocLength: 0x%X)...\n", page, cdb[4]);
    bool dbd = (cdb[1] & 0x08) != 0;
    uint8_t pageControl = cdb[2] >> 6;

    // Room for the largest case: the 8-byte header, the 8-byte descriptor and the 24-byte page.
    uint8_t answer[8 + 8 + 24] = {};
    size_t length = ten ? 8 : 4;
    answer[ten ? 2 : 1] = 0x80;  // medium type
    if (!dbd) {
        answer[ten ? 7 : 3] = 8;   // block descriptor length
        uint8_t* descriptor = answer + length;
        // Page control 1 asks which bits can be changed rather than for their values, so the
        // descriptor becomes a mask with its reserved byte 4 left zero.
        if (pageControl == 1) {
            std::memset(descriptor, 0xFF, 8);
            descriptor[4] = 0;
        } else {
            // The block length is the descriptor's last three bytes: 2048 is stored as 00 08 00.
            Scsi_Put24(descriptor + 5, kDvdSectorSize);
        }
        length += 8;
    }
    bool written = false;
    // The page is added whole or not at all. With the short header and a descriptor it needs 4 + 8
    // + 24 = 36 bytes of room.
    if ((page == 0x2A || page == 0x3F) && uint64_t{r.transfer} >= length + 24) {
        uint8_t* caps = answer + length;
        caps[0] = 0x2A;
        caps[1] = 22;       // the page's bytes after byte 1
        caps[2] = 0x38;     // reads DVD-ROM, DVD-R, DVD-RAM
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Bit 1 shows the current removal lock, as set by the MEDIUM REMOVAL command.
            caps[6] = static_cast<uint8_t>(0x29 | (preventRemoval_ ? 0x02 : 0x00));
        }
        Scsi_Put16(caps + 8, 0x2113);   // maximum read speed, kB/s
        Scsi_Put16(caps + 10, 1);       // volume levels
        Scsi_Put16(caps + 12, 64);      // buffer size, KB
        Scsi_Put16(caps + 14, 0x2113);  // current read speed
        caps[17] = 0x10;
        length += 24;
        written = true;
    }
    // Page 0x3F (all pages) still succeeds with header and descriptor alone when the page did not
    // fit; page 0x2A by itself is refused in that case.
    if (page != 0x00 && page != 0x3F && !written) {
        Log_Notice(kExec, "SCSIOP_MODE_SENSE: Page 0x%X not supported!\n", page);
        invalidField(r);
        return;
    }
    // The length field leaves itself out, and can be filled only now that the answer is complete:
    // 40 bytes give 38 in the long form, 36 give 35 in the short form. It keeps the full size even
    // if the copy below is cut short.
    if (ten)
        Scsi_Put16(answer, static_cast<uint16_t>(length - 2));
    else
        answer[0] = static_cast<uint8_t>(length - 1);
    r.transfer = static_cast<uint32_t>(std::min<uint64_t>(r.transfer, length));
    copyOut(r.data, answer, r.transfer);
    logHexDump(r.data, r.transfer);
}

void DvdDisk::readCapacity(Request& r)
{
    if (r.transfer < 8) {
        Log_Error(kExec, "SCSIOP_READ_CAPACITY: buffer too small (%d) !\n", static_cast<int>(r.transfer));
        invalidField(r);
        return;
    }
    std::memset(r.data, 0, r.transfer);
    uint32_t sectors = image_->sectors();
    // The answer is the address of the last sector, not the count: 1000 sectors give 999. An empty
    // image gives 0, where a plain subtraction would wrap.
    Scsi_Put32(r.data, sectors != 0 ? sectors - 1 : 0);
    Scsi_Put32(r.data + 4, kDvdSectorSize);
    r.transfer = 8;
}

void DvdDisk::read(Request& r)
{
    const uint8_t* cdb = r.cdb();
    bool twelve = cdb[0] == SCSIOP_READ12;
    uint32_t first = Scsi_Get32(cdb + 2);
    // READ12 has a 32-bit count at byte 6, the 10-byte READ a 16-bit count at byte 7.
    uint32_t count = twelve ? Scsi_Get32(cdb + 6) : Scsi_Get16(cdb + 7);
    Log_Notice(kExec, "SCSIOP_%s - Offset: %u, Length: %u\n", twelve ? "READ12" : "READ", first, count);
    if (!mediaCheck(r)) {
        Log_Notice(kExec, "Unit not ready!\n");
        return;
    }
    // 64-bit: count x 2048 and first + count cannot wrap.
    uint64_t needed = uint64_t{count} * kDvdSectorSize;
    // A buffer that is too small fails the whole command rather than shortening it: 3 sectors need
    // 6144 bytes.
    if (r.transfer < needed) {
        Log_Error(kExec, "Read buffer size = %u bytes, must be at least %llu bytes !\n", r.transfer,
                  static_cast<unsigned long long>(needed));
        invalidField(r);
        return;
    }
    uint64_t end = uint64_t{first} + count;
    // end is one past the last sector, so it may equal the sector count: on 100 sectors, 2 sectors
    // from 98 pass and 3 do not.
    if (end > image_->sectors()) {
        Log_Error(kExec, "Read offset %llu is out of border of %u !\n", static_cast<unsigned long long>(end),
                  image_->sectors());
        invalidField(r);
        return;
    }
    uint64_t delivered = 0;
    NTSTATUS status = image_->read(first, count, r.data, r.transfer, delivered, pluginLog());
    if (!NT_SUCCESS(status)) {
        Log_Error(kExec, "DvdDisk_ImageRead() returned status == 0x%X!\n", static_cast<unsigned>(status));
        // What the buffer holds after a failed read is not offered to the host, so the length
        // drops to zero.
        r.transfer = 0;
        setSense(r, SENSE_KEY_MEDIUM_ERROR, 0);
        return;
    }
    r.transfer = static_cast<uint32_t>(delivered);
}

// Describes the image as a disc with one session and one data track. Format 0 lists that track and
// the lead-out, format 1 the session.
void DvdDisk::readToc(Request& r)
{
    const uint8_t* cdb = r.cdb();
    if (!mediaCheck(r)) {
        Log_Notice(kExec, "Unit not ready!\n");
        return;
    }
    uint8_t format = cdb[9] >> 6;
    bool msf = (cdb[1] & 0x02) != 0;
    uint8_t answer[20] = {};
    size_t length;
    if (format == 0) {
        length = 20;
        // The length field does not count its own two bytes: 4 header bytes and two 8-byte entries
        // make 20, less 2.
        Scsi_Put16(answer, 18);
        answer[2] = 1;      // first track
        answer[3] = 1;      // last track
        answer[5] = 0x14;   // ADR 1, data track
        answer[6] = 1;
        answer[13] = 0x14;
        answer[14] = 0xAA;  // lead-out
        if (msf) {
            DvdDisk_LbaToMsf(0, answer + 8);
            DvdDisk_LbaToMsf(image_->sectors(), answer + 16);
        } else {
            // The lead-out starts right after the last sector, so its address equals the sector
            // count. The track's own address is sector 0 and is already zero.
            Scsi_Put32(answer + 16, image_->sectors());
        }
    } else if (format == 1) {
        length = 12;
        Scsi_Put16(answer, 10);
        answer[2] = 1;      // first session
        answer[3] = 1;      // last session
        answer[5] = 0x14;
        answer[6] = 1;      // first track number in the last session
    } else {
        Log_Error(kExec, "Unsupported TOC format: 0x%X !\n", format);
        invalidField(r);
        return;
    }
    r.transfer = static_cast<uint32_t>(std::min<uint64_t>(r.transfer, length));
    copyOut(r.data, answer, r.transfer);
    logHexDump(r.data, r.transfer);
}

// Answers with an 8-byte header followed by the descriptors of the matching features. The header
// is written last because its length depends on what the loop has counted.
void DvdDisk::getConfiguration(Request& r)
{
    static const char* const op = "DvdDisk_ScsiGetConfiguration";
    const uint8_t* cdb = r.cdb();
    uint16_t starting = Scsi_Get16(cdb + 2);
    uint8_t requestType = cdb[1] & 0x03;
    Log_Notice(op, "StartingFeature (0x%X), RequestType [%u]...\n", starting, requestType);
    uint32_t allocation = std::min<uint32_t>(r.transfer, Scsi_Get16(cdb + 7));
    // Too little room for the header is not an error: the host gets zeros, or nothing, with good
    // status.
    if (allocation < 8) {
        if (allocation != 0)
            std::memset(r.data, 0, allocation);
        r.transfer = allocation;
        Log_Notice(op, "zero transfer\n");
        return;
    }
    uint32_t total = 0;
    for (const Feature& feature : kFeatures) {
        if (feature.code < starting) {
            Log_Notice(op, "Skipping feature (0x%X)...\n", feature.code);
            continue;
        }
        // Request type 2 asks for the starting feature alone: none when the drive lacks it.
        if (requestType == 2 && feature.code != starting)
            break;
        if (requestType == 1 && (feature.flags & 0x01) == 0) {
            Log_Notice(op, "Skipping non-active feature (0x%X)...\n", feature.code);
            continue;
        }
        // Each descriptor has four bytes of its own before the feature's data.
        uint32_t size = feature.length + 4u;
        Log_Detail(op, "Adding feature (0x%X), Length (%u)...\n", feature.code, size);
        // A descriptor that does not fit is left out but still counted, so the host learns how
        // much room it needs. Since total then exceeds the allocation, no later descriptor can
        // slip in behind a gap.
        if (8 + total + size <= allocation) {
            uint8_t* out = r.data + 8 + total;
            Scsi_Put16(out, feature.code);
            out[2] = feature.flags;
            out[3] = feature.length;
            std::memcpy(out + 4, feature.data, feature.length);
        }
        total += size;
        if (requestType == 2) {
            Log_Notice(op, "The only feature (0x%X) requested.\n", feature.code);
            break;
        }
    }
    // Counts the bytes after the length field itself. From feature 0 with request type 0 the table
    // adds up to 64 bytes, so this holds 68 and the whole answer is 72; with an allocation of 8 it
    // still says 68, and only the header is sent.
    Scsi_Put32(r.data, total + 4);
    r.data[4] = 0;
    r.data[5] = 0;
    Scsi_Put16(r.data + 6, kProfileDvdRom);
    r.transfer = std::min<uint32_t>(total + 8, allocation);
}

void DvdDisk::readDiscInformation(Request& r)
{
    if (!mediaCheck(r))
        return;
    uint8_t answer[34] = {};
    // The 34-byte answer less the two bytes of this field.
    Scsi_Put16(answer, 32);
    answer[2] = 0x0E;   // last session complete, disc complete
    answer[3] = 1;      // first track
    answer[4] = 1;      // sessions
    answer[7] = 0x20;   // unrestricted use
    r.transfer = std::min<uint32_t>(r.transfer, sizeof(answer));
    copyOut(r.data, answer, r.transfer);
}

void DvdDisk::reportLuns(Request& r)
{
    // The 8-byte list header plus one 8-byte entry.
    if (r.transfer < 16) {
        Log_Error(kExec, "SCSIOP_REPORT_LUNS: buffer too small (%d) !\n", static_cast<int>(r.transfer));
        invalidField(r);
        return;
    }
    std::memset(r.data, 0, r.transfer);
    // Length of the list in bytes, not the number of LUNs. The entry itself stays zero, which is
    // the address of LUN 0.
    Scsi_Put32(r.data, 8);  // one LUN: LUN 0
    r.transfer = 16;
}

void DvdDisk::readDvdStructure(Request& r)
{
    static const char* const op = "DvdDisk_ScsiDvdReadStructure";
    const uint8_t* cdb = r.cdb();
    uint8_t format = cdb[7];
    Log_Notice(op, "Format = 0x%X\n", format);
    uint32_t allocation = std::min<uint32_t>(r.transfer, Scsi_Get16(cdb + 8));
    // Even the shortest answer must hold the two-byte length field.
    if (allocation < 2) {
        invalidField(r);
        return;
    }
    uint32_t dataBytes;
    switch (format) {
    case 0:
        dataBytes = 18;
        break;
    case 1:
    case 3:
        dataBytes = 4;
        break;
    case 2:
    case 4:
        dataBytes = 2048;
        break;
    default:
        Log_Error(op, "Unknown format, 0x%X !\n", format);
        invalidField(r);
        return;
    }
    // The data bytes are all zero: what the allocation holds of them is zero too.
    std::memset(r.data, 0, allocation);
    // Counts two reserved bytes plus the data, but not the field itself: format 0 gives 18 + 2 =
    // 20. The value is the full size even if the allocation is smaller.
    Scsi_Put16(r.data, static_cast<uint16_t>(dataBytes + 2));
    r.transfer = allocation;
}

// Turns the SCSI status into the block's own status and sees that the sense data is not lost. All
// fields of the block are final before the completion routine gets it, and it is not touched
// afterwards.
void DvdDisk::complete(Request& r, SSC_COMPLETION_ROUTINE completion, uintptr_t context1, uintptr_t context2,
                       uintptr_t context3)
{
    SSC_REQUEST_BLOCK* block = r.block;
    uint8_t status = r.scsiStatus;
    switch (status) {
    case SSC_SCSI_STATUS_GOOD:
        block->SscStatus = SSC_STATUS_SUCCESS;
        break;
    case SSC_SCSI_STATUS_CONDITION_MET:
    case 0x10:
    case 0x14:
        block->SscStatus = SSC_STATUS_SUCCESS;
        Log_Notice(kExec, "Good SCSI Status: (0x%X).", status);
        break;
    case SSC_SCSI_STATUS_CHECK_CONDITION:
        block->SscStatus = SSC_STATUS_ERROR;
        // Sense goes straight to the caller only if it is wanted and a large enough buffer is
        // there; otherwise it is kept for the next REQUEST SENSE.
        if ((block->Flags & SSC_FLAG_NO_AUTOSENSE) == 0 && block->SenseLength >= SSC_SENSE_LENGTH &&
            block->SenseBuffer != nullptr) {
            std::memcpy(block->SenseBuffer, r.sense, SSC_SENSE_LENGTH);
            block->SscStatus |= SSC_STATUS_SENSE_VALID;
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Sense kept from an earlier failure is out of date once newer sense has been
                // delivered.
                sensePending_ = false;
            }
            Log_Notice(kExec, "ScsiOp: 0x%X, SSC_STATUS_ERROR, Sense returned.\n", block->Cdb[0]);
        } else {
            {
                std::lock_guard<std::mutex> guard(lock_);
                // There is one slot for the whole disk, so a later failure replaces sense that
                // nobody has fetched.
                std::memcpy(sense_, r.sense, SSC_SENSE_LENGTH);
                sensePending_ = true;
            }
            Log_Notice(kExec, "ScsiOp: 0x%X, SSC_STATUS_ERROR! Autosense disabled!\n", block->Cdb[0]);
        }
        break;
    case SSC_SCSI_STATUS_BUSY:
    case SSC_SCSI_STATUS_RESERVATION_CONFLICT:
    case SSC_SCSI_STATUS_TASK_SET_FULL:
        block->SscStatus = SSC_STATUS_BUSY;
        Log_Notice(kExec, "Busy: SCSI status (0x%X)!\n", status);
        break;
    default:
        block->SscStatus = SSC_STATUS_ERROR;
        Log_Error(kExec, "Unknown SCSI status (0x%X)!\n", status);
        break;
    }
    block->ScsiStatus = status;
    // The field carried the buffer size on the way in; from here on it is the number of bytes
    // answered.
    block->TransferLength = r.transfer;
    if (completion != nullptr)
        completion(block, context1, context2, context3, 0);
    Log_ExitVoid(kExec);
}

}  // namespace caskell
