// Pass-through devices: open and examination, kept options, recorder flags, SG_IO command execution,
// description, and discovery of device nodes.
#include "sptidevice.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "bhs.h"
#include "log.h"
#include "loginpriv.h"
#include "platform/scsi_io.h"
#include "server.h"
#include "sync.h"
#include "syserror.h"
#include "task.h"

namespace {

// Also the value applySettings() uses for a timeout of 0 or one that does not parse as a number.
constexpr uint32_t kDefaultTimeout = 108000;    // seconds: 30 hours
constexpr uint32_t kShortTimeout = 5;           // seconds: examination commands
constexpr uint32_t kMinimumTimeout = 120;

// Byte 0 becomes the lowest byte, so the LUN bytes 00 01 00 00 00 00 00 00 give 0x100. The number
// is used for log texts, not for addressing.
uint64_t lunAsNumber(const uint8_t lun[8])
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | lun[i];
    return v;
}

String errnoText(int error)
{
    return formatSystemError(systemErrorFromErrno(error));
}

// Why a pass-through request did not succeed, as one text.
String failureText(const platform::ScsiResult& r)
{
    // The order matters: an errno means the request itself failed, and the SCSI status has a
    // meaning only once the command was delivered.
    if (r.error)
        return errnoText(r.error);
    String text;
    if (!r.delivered())
        text.format("host status 0x%x, driver status 0x%x", r.hostStatus, r.driverStatus);
    else
        text.format("SCSI status %d", r.scsiStatus);
    return text;
}

// Stricter than delivered(): a CHECK CONDITION is a delivered command but does not count here,
// because its data cannot be relied on.
bool succeeded(const platform::ScsiResult& r)
{
    return r.delivered() && r.scsiStatus == 0;
}

}  // namespace

const char* iScsiSptiDevice::typeName(uint8_t type)
{
    static const char* const names[] = {"Disk", "Tape", "Printer", "Processor", "WORM", "CD/DVD", "Scanner", "MO",
                                        "Changer", "Network"};
    // The upper three bits of the INQUIRY byte are the peripheral qualifier. Without the mask 0x85
    // would miss the table; with it the type is 5, "CD/DVD".
    type &= 0x1f;
    if (type < std::size(names))
        return names[type];
    // The table ends at type 9, so 10, 11 and 31 are answered separately and 12 to 30 fall through
    // to "Reserved".
    if (type == 10 || type == 11)
        return "Defined by ASC IT8 (Graphic arts pre-press devices)";
    if (type == 31)
        return "Unknown";
    return "Reserved";
}

uint8_t iScsiSptiDevice::cdbLength(uint8_t opcode)
{
    // The top three bits of the operation code are its group: 0x12 is group 0 and gets 6 bytes,
    // 0x5a is group 2 and gets 10, 0xa8 is group 5 and gets 12.
    static const uint8_t byGroup[8] = {6, 10, 10, 0, 16, 12, 0, 0};
    return byGroup[opcode >> 5];
}

iScsiSptiDevice::iScsiSptiDevice(iScsiServer* server, const char* path, const List* options)
    : iScsiDevice(server, path, options)
{
}

// Closes the node whatever the open count is, so a device deleted while still counted as open does
// not leak its descriptor.
iScsiSptiDevice::~iScsiSptiDevice()
{
    dropTarget();
    if (m_device >= 0)
        platform::scsiSystem().close(m_device);
    m_device = -1;
    m_count = 0;
}

void iScsiSptiDevice::log(int level, const char* format, ...)
{
    // Tested first so that a disabled level costs no formatting of the prefix.
    if (!logEnabled(LC_SPTI, level))
        return;
    String prefix;
    prefix.format("'%s': ", m_name.text());
    va_list args;
    va_start(args, format);
    logLinePrefixedV(LC_SPTI, level, prefix.text(), format, args);
    va_end(args);
}

void iScsiSptiDevice::describe(List& result, String& message)
{
    iScsiDevice::describe(result, message);
    String value;
    if (!m_vendor.isEmpty() || !m_product.isEmpty() || !m_revision.isEmpty()) {
        value.format("%s %s %s", m_vendor.text(), m_product.text(), m_revision.text());
        appendPair(result, "ScsiInquiry", value.text());
    }
    // Bytes 1 to 4 hold adapter, bus, target and LUN in the order of the names below. A failed
    // address query leaves the flag false and the four pairs out.
    if (m_scsiAddressKnown && m_scsiAddress[0] == 8) {
        static const char* const names[] = {"ScsiAdapter", "ScsiBus", "ScsiTarget", "ScsiLun"};
        for (int i = 0; i < 4; ++i) {
            value.format("%d", m_scsiAddress[1 + i]);
            appendPair(result, names[i], value.text());
        }
    }
    if (m_burnerFlags) {
        value.format("0x%x", m_burnerFlags);
        appendPair(result, "BurnerFlags", value.text());
    }
}

bool iScsiSptiDevice::probe()
{
    // The command block stays zero, which is TEST UNIT READY: six bytes and no data phase, so
    // neither a direction nor a buffer is set.
    platform::ScsiCommand command;
    command.cdbLength = 6;
    command.timeoutSeconds = kShortTimeout;
    platform::ScsiResult result;
    platform::scsiExecute(platform::scsiSystem(), m_device, command, result);
    // Any SCSI status counts: a drive without medium answers CHECK CONDITION and is still usable.
    if (result.delivered())
        return true;
    // Reports the first cause that is set: the errno, then the host status, then the driver
    // status.
    const int status = result.error ? systemErrorFromErrno(result.error) : (result.hostStatus ? result.hostStatus : result.driverStatus);
    log(1, "Device '%s': test failed, cannot execute SCSI command. Status %d, SCSI status %d.", m_name.text(), status,
        result.scsiStatus);
    return false;
}

// Sets the alignment mask and the maximum transfer length on each path, so open() can compare the
// length with the server's minimum without knowing whether the query worked.
void iScsiSptiDevice::readLimits()
{
    iScsiServerSettings& settings = m_server->settings();
    // A negative setting counts as 0, since the cast alone would turn it into a huge unsigned
    // length.
    const uint32_t minimum = settings.minBufferSize > 0 ? uint32_t(settings.minBufferSize) : 0;
    platform::ScsiQueueLimits limits;
    int rc = platform::scsiQueueLimits(platform::scsiSystem(), m_device, limits);
    if (rc < 0) {
        log(1, "Cannot get capabilities of the adapter: %s.", errnoText(-rc).text());
        // An adapter that cannot be queried is taken to support just the minimum, so open() still
        // accepts the device.
        m_alignmentMask = settings.alignmentMask;
        m_maxTransferLength = minimum;
        return;
    }
    // The masks are joined so that a buffer meets both demands: 0x3 from the adapter and 0x1ff
    // from the settings give 0x1ff.
    m_alignmentMask = limits.alignmentMask | settings.alignmentMask;
    uint64_t maximum = limits.maxTransferBytes;
    // 0 segments means the adapter does not say: the transfer limit alone decides.
    if (limits.maxSegments > 0) {
        // One segment is held back because a buffer that does not start on a page boundary touches
        // one page more. With 4096-byte pages and 128 segments the limit is 127 * 4096 = 520192
        // bytes. A single segment gives 0, which the fallback below replaces with the minimum.
        const uint64_t byPages = uint64_t(platform::scsiSystem().pageSize()) * (uint64_t(limits.maxSegments) - 1);
        if (byPages < maximum)
            maximum = byPages;
    }
    if (maximum > UINT32_MAX)
        maximum = UINT32_MAX;
    if (maximum == 0) {
        log(kLogAlways, "*WARNING* The adapter reported maximum transfer length 0 bytes. Use the default value %d.",
            int(minimum));
        maximum = minimum;
    }
    m_maxTransferLength = uint32_t(maximum);
}

// The first open does the whole examination and later ones only raise the count. Each failure
// after the node was opened closes it and resets m_device while m_count is still 0, which keeps
// the class invariant.
bool iScsiSptiDevice::open()
{
    LOGIN_ASSERT_TEXT((m_count > 0) == (m_device >= 0), "(m_count > 0) == m_device.isOk()");
    if (m_count > 0 && m_device >= 0) {
        ++m_count;
        return true;
    }
    LOGIN_ASSERT_TEXT(m_count == 0, "m_count == 0");
    LOGIN_ASSERT_TEXT(m_device < 0, "!m_device.isOk()");
    platform::ScsiSystem& system = platform::scsiSystem();

    // No sharing is O_EXCL; O_NONBLOCK lets a drive without medium open.
    int flags = O_RDWR | O_NONBLOCK;
    if ((m_shareMode & 3) == 0)
        flags |= O_EXCL;
    int fd = system.open(m_name.text(), flags);
    if (fd < 0) {
        log(kLogAlways, "Cannot open the device: %s.", errnoText(-fd).text());
        return false;
    }
    m_device = fd;
    if (!probe()) {
        system.close(m_device);
        m_device = -1;
        return false;
    }

    // A missing address does not fail the open. The bytes are cleared so that the summary line
    // logged below shows zeros, not the remains of an earlier open.
    const int addressRc = platform::scsiGetAddress(system, m_device, m_scsiAddress);
    m_scsiAddressKnown = addressRc == 0;
    if (!m_scsiAddressKnown) {
        std::memset(m_scsiAddress, 0, sizeof m_scsiAddress);
        log(1, "Cannot get SCSI address for the device: %s.", errnoText(-addressRc).text());
    }

    // Emptied before the INQUIRY, so a failed one cannot leave the identity read by an earlier
    // open in place.
    m_vendor.assignText("");
    m_product.assignText("");
    m_revision.assignText("");
    uint8_t inquiry[96] = {};
    platform::ScsiCommand command;
    // INQUIRY, with the allocation length in byte 4. The parser gets the transferred count as
    // well, because a device may return fewer than 96 bytes.
    command.cdb[0] = 0x12;
    command.cdb[4] = sizeof inquiry;
    command.cdbLength = 6;
    command.direction = platform::ScsiDirection::In;
    command.data = inquiry;
    command.dataLength = sizeof inquiry;
    command.timeoutSeconds = kShortTimeout;
    platform::ScsiResult result;
    platform::scsiExecute(system, m_device, command, result);
    platform::ScsiInquiryData data;
    if (succeeded(result) && platform::scsiParseInquiry(inquiry, result.transferred, data)) {
        setType(typeName(data.deviceType));
        m_vendor.assignText(data.vendor.c_str());
        m_product.assignText(data.product.c_str());
        m_revision.assignText(data.revision.c_str());
    } else {
        // A device without usable INQUIRY data is still opened, with the type "Unknown" and an
        // empty identity.
        log(1, "Cannot get capabilities of the device: %s.", failureText(result).text());
        setType("Unknown");
    }

    readLimits();
    const int32_t minimum = m_server->settings().minBufferSize;
    // Compared as signed 64-bit values: a negative minimum rejects nothing, and a length above
    // INT32_MAX does not turn negative.
    if (int64_t(m_maxTransferLength) < int64_t(minimum)) {
        log(kLogAlways, "The adapter supports maximum transfer length %d bytes less than minimal allowed %d bytes.",
            int(m_maxTransferLength), int(minimum));
        system.close(m_device);
        m_device = -1;
        return false;
    }
    log(1, "'%s %s %s': adapter %d, bus %d, target id %d, LUN %d; maxTransferLength %u", m_vendor.text(),
        m_product.text(), m_revision.text(), m_scsiAddress[1], m_scsiAddress[2], m_scsiAddress[3], m_scsiAddress[4],
        m_maxTransferLength);

    // Counted as open only after the last check that can refuse the device. What follows cannot
    // fail the open.
    m_count = 1;
    getBurnerFlags();
    applySettings();
    return true;
}

void iScsiSptiDevice::close()
{
    LOGIN_ASSERT_TEXT((m_count > 0) == (m_device >= 0), "(m_count > 0) == m_device.isOk()");
    if (m_count == 0 || m_device < 0)
        return;
    // With two users the first close lowers the count to 1 and leaves the node open; the second
    // closes it.
    if (--m_count == 0) {
        platform::scsiSystem().close(m_device);
        m_device = -1;
    }
}

// Starts from 0 and returns early when a query fails, so a device that is not a recorder, or does
// not answer, ends with no flags from the steps it did not reach.
void iScsiSptiDevice::getBurnerFlags()
{
    m_burnerFlags = 0;
    platform::ScsiSystem& system = platform::scsiSystem();
    auto read = [&](const uint8_t* cdb, uint8_t* data, uint32_t length) {
        platform::ScsiCommand command;
        // Copies 10 bytes whatever the command, so the arrays passed in must be that long even for
        // the 6-byte INQUIRY. The length sent comes from the operation code.
        std::memcpy(command.cdb, cdb, 10);
        command.cdbLength = cdbLength(cdb[0]);
        command.direction = platform::ScsiDirection::In;
        command.data = data;
        command.dataLength = length;
        command.timeoutSeconds = kShortTimeout;
        platform::ScsiResult result;
        platform::scsiExecute(system, m_device, command, result);
        return succeeded(result);
    };

    uint8_t inquiry[96] = {};
    const uint8_t inquiryCdb[10] = {0x12, 0, 0, 0, 96, 0};
    // Peripheral type 5 is CD/DVD. Other devices are not sent the two multimedia queries below.
    if (!read(inquiryCdb, inquiry, sizeof inquiry) || (inquiry[0] & 0x1f) != 5)
        return;

    uint8_t page[32] = {};
    // MODE SENSE(10) for page 0x2A with block descriptors disabled. The page then follows the
    // 8-byte header directly, so page[11] is byte 3 of the page, which holds the write
    // capabilities.
    const uint8_t modeSense[10] = {0x5a, 0x08, 0x2a, 0, 0, 0, 0, 0, 32, 0};
    if (!read(modeSense, page, sizeof page))
        return;
    // The flags are values, not single bits; they are combined with OR so that two of them never add up
    // to a third.
    const uint8_t writes = page[11];
    if (writes & 0x02)
        m_burnerFlags |= 0x1;   // CD-RW
    if (writes & 0x10)
        m_burnerFlags |= 0x3;   // DVD-R
    if (writes & 0x20)
        m_burnerFlags |= 0x4;   // DVD-RAM

    // Features 0x2A and 0x2B are DVD+RW and DVD+R, which the write bits of the mode page do not
    // cover.
    static const struct { uint8_t feature; uint32_t flag; } features[] = {{0x2a, 0x5}, {0x2b, 0x6}};
    for (const auto& f : features) {
        uint8_t conf[16] = {};
        const uint8_t getConfiguration[10] = {0x46, 0x02, 0x00, f.feature, 0, 0, 0, 0, 16, 0};
        // The length field does not count its own 4 bytes, so 12 means that 16 bytes exist and
        // conf[12] was really returned. An answer without the feature holds just the header and
        // gives 4. Bit 0 of conf[12] is the write bit of the feature.
        if (read(getConfiguration, conf, sizeof conf) && be32(conf) >= 12 && (conf[12] & 1))
            m_burnerFlags |= f.flag;
    }
}

void iScsiSptiDevice::applySettings()
{
    // The kept options stay in the order given, so every open keeps the same list; the last timeout
    // option given is the one in force.
    List kept;
    uint32_t timeout = kDefaultTimeout;
    for (NameValue* option : m_options.items<NameValue>()) {
        if (option->m_name.equalsText("timeout")) {
            // Text that is not a number gives 0 and so the default; "30" is raised to 120, "600"
            // stays, and a value beyond 32 bits is capped. A stored result maps to itself, so
            // running this again at the next open changes nothing.
            unsigned long long value = std::strtoull(option->m_value.text(), nullptr, 10);
            if (value > UINT32_MAX)
                value = UINT32_MAX;
            uint32_t seconds = uint32_t(value);
            if (seconds == 0)
                seconds = kDefaultTimeout;
            else if (seconds < kMinimumTimeout)
                seconds = kMinimumTimeout;
            String text;
            text.format("%u", seconds);
            appendPair(kept, "timeout", text.text());
            timeout = seconds;
        } else if (option->m_name.equalsText("clustered")) {
            appendPair(kept, "clustered", option->m_value.text());
        }
    }
    // The new list is built apart because the loop reads m_options. Options with other names are
    // dropped here.
    m_options.moveFrom(kept);
    m_timeout = timeout;
}

uint64_t iScsiSptiDevice::maxCommandLength() const
{
    // SG_IO maps the whole buffer at once: a command above the adapter's limit cannot be passed.
    return std::min<uint64_t>(m_maxTransferLength, kMaxCommandLength);
}

void iScsiSptiDevice::processCmd(iScsiTask* task)
{
    // On entry the length is the room the caller prepared. It is saved and then zeroed, so each
    // early return reports no read data.
    const uint32_t readRoom = task->m_readData.length;
    task->m_readData.length = 0;
    auto fail = [task](uint8_t key, uint8_t asc, uint8_t ascq) {
        // Status 2 is CHECK CONDITION, which tells the initiator to look at the sense data. Key 5
        // is ILLEGAL REQUEST.
        task->m_scsiStatus = 2;
        task->setSense(key, asc, ascq);
    };
    if (task->m_read && task->m_write) {
        log(kLogAlways, "*ERROR* SPTI does not support bidirectional commands!");
        fail(5, 0x20, 0x00);
        return;
    }
    int bus, target, lun;
    if (!decodeLun(task->m_lun, bus, target, lun)) {
        log(kLogAlways, "*ERROR* Cannot decode LUN 0x%" PRIx64 "!", lunAsNumber(task->m_lun));
        fail(5, 0x25, 0x00);
        return;
    }
    if (bus || target || lun) {
        log(kLogAlways, "*ERROR* Wrong LUN 0x%" PRIx64 ". Only LUN 0 is supported!", lunAsNumber(task->m_lun));
        fail(5, 0x25, 0x00);
        return;
    }
    if (m_device < 0) {
        fail(5, 0x3e, 0x01);
        return;
    }

    platform::ScsiCommand command;
    std::memcpy(command.cdb, task->m_cdb, sizeof command.cdb);
    command.cdbLength = cdbLength(task->m_cdb[0]);
    command.timeoutSeconds = m_timeout;
    const char* bufferKind = nullptr;
    if (task->m_read) {
        command.direction = platform::ScsiDirection::In;
        // The smaller of what the initiator expects and what the buffer holds: 4096 expected with
        // room for 2048 asks the device for 2048.
        command.dataLength = task->m_readLength < readRoom ? task->m_readLength : readRoom;
        command.data = task->m_readData.area();
        bufferKind = "read";
    } else if (task->m_write) {
        // Limited to the received data, so the device is never given bytes beyond the write
        // buffer.
        const uint32_t room = task->m_writeData.data ? task->m_writeData.length : 0;
        command.direction = platform::ScsiDirection::Out;
        command.dataLength = task->m_writeLength < room ? task->m_writeLength : room;
        command.data = task->m_writeData.area();
        bufferKind = "write";
    }
    // Covers commands without data and a buffer that has no memory: a null pointer must not go out
    // with a length.
    if (!command.data)
        command.dataLength = 0;

    platform::ScsiRawBlock before, after;
    platform::ScsiResult result;
    platform::scsiExecute(platform::scsiSystem(), m_device, command, result, &before, &after);
    auto dump = [&](int level) {
        if (logEnabled(LC_SPTI, level)) {
            logHexDump(LC_SPTI, level, before.bytes, before.size, "'%s': IOCTL_SCSI_PASS_THROUGH_DIRECT (before):",
                       m_name.text());
            logHexDump(LC_SPTI, level, after.bytes, after.size, "'%s': IOCTL_SCSI_PASS_THROUGH_DIRECT (after):",
                       m_name.text());
        }
    };
    auto bufferLine = [&](int level) {
        if (bufferKind)
            log(level, "%s buffer: ptr 0x%" PRIxPTR ", size %d", bufferKind, uintptr_t(command.data),
                int(command.dataLength));
    };
    // The command did not complete at the device, so there is no SCSI status to pass on and a
    // sense of our own is made.
    if (!result.delivered()) {
        log(kLogAlways, "DeviceIoControl failed: %s.", failureText(result).text());
        dump(kLogAlways);
        bufferLine(1);
        fail(5, 0x3e, 0x01);
        return;
    }
    // Not an error of the service: a drive without medium answers this way in normal use. It is
    // logged at level 2, and the status and sense go on to the initiator.
    if (result.scsiStatus != 0) {
        log(2, "Scsi status != SCSISTAT_GOOD");
        dump(2);
        bufferLine(2);
    }
    task->m_scsiStatus = result.scsiStatus;
    if (result.senseLength > 0)
        task->setSenseData(result.sense, result.senseLength);
    // Set after a non-zero status too, since a device may return part of the data. The transferred
    // count is capped at the length that was asked for.
    if (task->m_read)
        task->m_readData.length = result.transferred < command.dataLength ? result.transferred : command.dataLength;
}

void iScsiSptiDevice::probeDevices(iScsiServer& server)
{
    platform::ScsiSystem& system = platform::scsiSystem();
    for (const std::string& name : system.candidateDevices()) {
        if (server.findDevice(name.c_str()))
            continue;
        // Opened exclusively, so a node that someone else holds exclusively is passed over at this
        // point.
        int fd = system.open(name.c_str(), O_RDWR | O_NONBLOCK | O_EXCL);
        if (fd < 0)
            continue;
        std::string inUse;
        const bool busy = platform::scsiDiskInUse(system, fd, inUse);
        // The in-use test needs this descriptor, so it comes first. The descriptor must be closed
        // before device->open(), whose own exclusive open could otherwise collide with it.
        system.close(fd);

        auto* device = new iScsiSptiDevice(&server, name.c_str(), nullptr);
        if (!device->open()) {
            logLine(LC_SERVER, 2, "Failed to open the device '%s'.", name.c_str());
            delete device;
            continue;
        }
        bool allowed;
        if (busy) {
            // A disk that holds a mounted file system (or that another device holds) is never offered,
            // as a disk under a drive letter is not.
            logLine(LC_SERVER, 1, "'%s': disk in use (%s) may not be accessed.", name.c_str(), inUse.c_str());
            allowed = false;
        } else {
            // Asked while the device is open, because open() has by then filled in the type and
            // limits.
            allowed = server.isDeviceAllowed(device);
        }
        if (!allowed) {
            logLine(LC_SERVER, kLogAlways, "*ERROR* The device '%s' is not allowed by the server.", name.c_str());
            device->close();
            delete device;
            continue;
        }
        // A listed device starts closed with count 0 and is opened again on first use. close()
        // keeps the identity strings, so describe() can still show them.
        device->close();
        {
            LockGuard guard(server.lock());
            // Looked up again because the test open can take seconds and the name may have been
            // added meanwhile. The lock covers both this lookup and the add.
            if (server.findDevice(name.c_str())) {
                delete device;
                continue;
            }
            server.addDevice(device);
        }
        logLine(LC_SERVER, 0, "A new SPTI device '%s' found.", name.c_str());
    }
}

void iScsiSptiDevice::installProbe(iScsiServer& server)
{
    // Only registers the function; no node is touched until the server calls it.
    server.setPassThroughProbe(&iScsiSptiDevice::probeDevices);
}
