// SG_IO requests, the SCSI address, INQUIRY texts, queue limits and the "disk in use" test.
#include "platform/scsi_io.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <set>
#include <sys/sysmacros.h>

namespace platform {

namespace {

// copyBlock puts the three parts end to end into a raw block; this stops the build if they would
// not fit.
static_assert(sizeof(sg_io_hdr_t) + 16 + kScsiSenseLength <= sizeof(ScsiRawBlock::bytes));

// Keeps everything the ioctl needs in one object. The header points at cdb and sense of the same
// object, so the block must stay in place until the call is done.
struct SgBlock {
    sg_io_hdr_t header;
    unsigned char cdb[16];
    unsigned char sense[kScsiSenseLength];
};

// Copies part by part, so that padding inside SgBlock does not get into the raw bytes. A null raw
// means that the caller wants no copy.
void copyBlock(const SgBlock& block, ScsiRawBlock* raw)
{
    if (!raw)
        return;
    std::memcpy(raw->bytes, &block.header, sizeof block.header);
    std::memcpy(raw->bytes + sizeof block.header, block.cdb, sizeof block.cdb);
    std::memcpy(raw->bytes + sizeof block.header + sizeof block.cdb, block.sense, sizeof block.sense);
    raw->size = uint32_t(sizeof block.header + sizeof block.cdb + sizeof block.sense);
}

// Cuts a fixed-width text field out of the data. It ends at the first zero byte or where the data
// ends, and trailing spaces go: 20 bytes of data with a field of 16 at offset 16 leave 4
// characters to look at.
std::string trimmed(const uint8_t* data, uint32_t length, uint32_t from, uint32_t count)
{
    if (from >= length)
        return {};
    if (from + count > length)
        count = length - from;
    std::string text(reinterpret_cast<const char*>(data + from), count);
    size_t end = text.find('\0');
    if (end != std::string::npos)
        text.resize(end);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string devNumber(const struct stat& st)
{
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

std::string firstLine(const std::string& text)
{
    size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

// The sysfs folder of the whole disk (or drive) behind a node; false when there is none.
bool blockFolder(ScsiSystem& system, int fd, std::string& folder, int& error)
{
    struct stat st{};
    int rc = system.fstat(fd, st);
    if (rc < 0) {
        // The ScsiSystem calls used here report failure as a negative errno value; error carries
        // it as a positive one.
        error = -rc;
        return false;
    }
    const std::string root = system.sysfsRoot();
    std::string text;
    if (S_ISBLK(st.st_mode)) {
        folder = root + "/dev/block/" + devNumber(st);
        // A partition's folder has a partition file and lies inside the folder of its disk. One
        // step up therefore gives the disk, which has the queue folder and the other partitions.
        if (system.readFile(folder + "/partition", text))
            folder += "/..";
        return true;
    }
    // A character node has no block folder of its own; the block device of the same drive is
    // listed under device/block, and the first name there is used.
    if (S_ISCHR(st.st_mode)) {
        const std::string parent = root + "/dev/char/" + devNumber(st) + "/device/block";
        std::vector<std::string> names;
        if (system.listDirectory(parent, names) && !names.empty()) {
            folder = parent + "/" + names.front();
            return true;
        }
    }
    error = ENODEV;
    return false;
}

bool readNumber(ScsiSystem& system, const std::string& path, uint64_t& value)
{
    std::string text;
    if (!system.readFile(path, text))
        return false;
    text = firstLine(text);
    // 19 digits always fit into 64 bits, so std::stoull cannot throw. An empty line, a sign or a
    // space makes the number unreadable instead.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return true;
}

}  // namespace

// Runs one command through SG_IO. result.error is set here only when the ioctl itself fails; a
// command that the device or the driver rejects shows up in the three status fields and the sense
// data. before and after receive the block as it stood on either side of the call, after also when
// the call failed.
void scsiExecute(ScsiSystem& system, int fd, const ScsiCommand& command, ScsiResult& result,
                 ScsiRawBlock* before, ScsiRawBlock* after)
{
    result = ScsiResult{};
    SgBlock block;
    std::memset(&block, 0, sizeof block);
    std::memcpy(block.cdb, command.cdb, sizeof block.cdb);
    sg_io_hdr_t& h = block.header;
    h.interface_id = 'S';
    switch (command.direction) {
    case ScsiDirection::In: h.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case ScsiDirection::Out: h.dxfer_direction = SG_DXFER_TO_DEV; break;
    case ScsiDirection::None: h.dxfer_direction = SG_DXFER_NONE; break;
    }
    h.cmd_len = command.cdbLength;
    h.mx_sb_len = kScsiSenseLength;
    if (command.direction != ScsiDirection::None) {
        h.dxfer_len = command.dataLength;
        h.dxferp = command.data;
    }
    h.cmdp = block.cdb;
    h.sbp = block.sense;
    const uint64_t ms = command.timeoutSeconds * 1000u;
    // SG_IO takes milliseconds. Above 4294967 seconds the product no longer fits into an unsigned
    // int, so the largest value is used and ms is ignored.
    h.timeout = command.timeoutSeconds > UINT_MAX / 1000u ? UINT_MAX : unsigned(ms);
    copyBlock(block, before);

    int rc = system.ioctl(fd, SG_IO, &h);
    copyBlock(block, after);
    if (rc < 0) {
        result.error = -rc;
        return;
    }
    result.scsiStatus = h.status;
    result.hostStatus = h.host_status;
    result.driverStatus = h.driver_status;
    // Limited to the size of the sense buffers, so the copy below cannot run past them.
    result.senseLength = h.sb_len_wr > kScsiSenseLength ? kScsiSenseLength : h.sb_len_wr;
    std::memcpy(result.sense, block.sense, result.senseLength);
    if (command.direction != ScsiDirection::None) {
        // resid is the part that was not moved: 512 bytes asked for with a resid of 100 make 412.
        // A negative or too large resid is held within 0 to dataLength.
        const int64_t moved = int64_t(command.dataLength) - int64_t(h.resid);
        result.transferred = moved < 0 ? 0 : moved > int64_t(command.dataLength) ? command.dataLength : uint32_t(moved);
    }
}

int scsiGetAddress(ScsiSystem& system, int fd, uint8_t address[8])
{
    std::memset(address, 0, 8);
    int idlun[2] = {0, 0};
    int rc = system.ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun);
    if (rc < 0)
        return rc;
    // The id packs four bytes: 0x02000103 gives host 2, channel 0, LUN 1 and target 3. Bytes 5 to
    // 7 of the record stay 0.
    const uint32_t id = uint32_t(idlun[0]);
    address[0] = 8;                       // length of the record
    address[1] = uint8_t(id >> 24);       // host (port number)
    address[2] = uint8_t(id >> 16);       // channel (path id)
    address[3] = uint8_t(id);             // target id
    address[4] = uint8_t(id >> 8);        // LUN
    return 0;
}

bool scsiParseInquiry(const uint8_t* data, uint32_t length, ScsiInquiryData& out)
{
    out = ScsiInquiryData{};
    if (!data || length < 5)
        return false;
    // The low five bits are the device type; the upper three hold the peripheral qualifier and are
    // dropped.
    out.deviceType = data[0] & 0x1f;
    out.vendor = trimmed(data, length, 8, 8);
    out.product = trimmed(data, length, 16, 16);
    out.revision = trimmed(data, length, 32, 4);
    return true;
}

int scsiQueueLimits(ScsiSystem& system, int fd, ScsiQueueLimits& limits)
{
    limits = ScsiQueueLimits{};
    std::string folder;
    int error = 0;
    if (!blockFolder(system, fd, folder, error))
        return -error;
    uint64_t kb = 0, segments = 0, alignment = 0;
    // This limit is required. The two below are optional, and when one cannot be read its field
    // keeps the default from ScsiQueueLimits.
    if (!readNumber(system, folder + "/queue/max_sectors_kb", kb))
        return -ENODEV;
    // KiB to bytes: 512 becomes 524288. A value whose shift would overflow becomes the largest
    // number instead.
    limits.maxTransferBytes = kb > (UINT64_MAX >> 10) ? UINT64_MAX : kb << 10;
    if (readNumber(system, folder + "/queue/max_segments", segments))
        limits.maxSegments = segments > UINT32_MAX ? UINT32_MAX : uint32_t(segments);
    if (readNumber(system, folder + "/queue/dma_alignment", alignment))
        limits.alignmentMask = uint32_t(alignment);
    return 0;
}

// Looks at the whole disk even when fd is one of its partitions. It collects the folders of the
// disk and its partitions, reports the first holder found, and otherwise compares their device
// numbers with the mount table.
bool scsiDiskInUse(ScsiSystem& system, int fd, std::string& reason)
{
    reason.clear();
    std::string folder;
    int error = 0;
    if (!blockFolder(system, fd, folder, error))
        return false;   // no block device behind the node: nothing can be mounted on it
    std::vector<std::string> folders{folder};
    std::vector<std::string> names;
    std::string text;
    if (system.listDirectory(folder, names)) {
        for (const std::string& name : names) {
            if (system.readFile(folder + "/" + name + "/partition", text))
                folders.push_back(folder + "/" + name);
        }
    }
    std::set<std::string> numbers;
    for (const std::string& f : folders) {
        if (system.readFile(f + "/dev", text))
            numbers.insert(firstLine(text));
        std::vector<std::string> holders;
        if (system.listDirectory(f + "/holders", holders) && !holders.empty()) {
            reason = "it is held by '" + holders.front() + "'";
            return true;
        }
    }
    std::string table;
    if (!system.readMountInfo(table))
        return false;
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos)
            end = table.size();
        // mountinfo: mount id, parent id, major:minor, root, mount point, ...
        const std::string line = table.substr(start, end - start);
        // a, b and c are the spaces after the first three fields, d and e those after the next
        // two. In "36 25 8:1 / /mnt rw" the number is 8:1 and the mount point /mnt. A missing
        // space is passed on as npos, so a line that is too short is skipped.
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c != std::string::npos) {
            const std::string number = line.substr(b + 1, c - b - 1);
            if (numbers.count(number)) {
                size_t d = line.find(' ', c + 1);
                size_t e = d == std::string::npos ? d : line.find(' ', d + 1);
                std::string point = d == std::string::npos ? "" : line.substr(d + 1, e == std::string::npos ? std::string::npos : e - d - 1);
                reason = "a file system on it is mounted at '" + point + "'";
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

}  // namespace platform
