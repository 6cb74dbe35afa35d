// The fake SCSI boundary: devices, their SG_IO answers and their sysfs view, all in memory.
#include "platform/testing/scsi_fake.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <sstream>
#include <sys/sysmacros.h>

namespace platform {

// One described device and its state: the spec as given, its position in m_devices, the open
// bookkeeping and the bytes of its medium. The sysfs tree, fstat and the SG_IO answers all derive
// from this object, which keeps them consistent with each other.
struct FakeScsiSystem::Device {
    FakeScsiDeviceSpec spec;
    int index = 0;
    int opens = 0;
    int lastFlags = 0;
    std::vector<uint8_t> data;
    uint32_t blockSize() const { return spec.kind == "cd" ? 2048 : 512; }
    int peripheralType() const
    {
        // A type given in the spec wins; a negative one means that it follows from the kind.
        if (spec.type >= 0)
            return spec.type;
        return spec.kind == "cd" ? 5 : spec.kind == "generic" ? 6 : 0;
    }
    dev_t rdev() const
    {
        // Block nodes get 16 minors per disk, which leaves room for partitions: index 2 is 8:32 as
        // a block node and 21:2 as a character node. buildTree names its folders after the same
        // numbers.
        return spec.charNode ? makedev(21, unsigned(index)) : makedev(8, unsigned(index) * 16);
    }
};

namespace {

// Reports failure through ok and returns 0 for empty text. Base 0 accepts decimal, hex and octal,
// so "0x1F" is 31 and "010" is 8.
uint64_t parseUnsigned(const std::string& text, bool& ok)
{
    ok = !text.empty();
    if (!ok)
        return 0;
    try {
        size_t used = 0;
        unsigned long long v = std::stoull(text, &used, 0);
        // stoull stops at the first foreign character, so "12x" is rejected here because only two
        // of three characters were used.
        ok = used == text.size();
        return v;
    } catch (...) {
        ok = false;
        return 0;
    }
}

// Descriptions are split at white space, so an underscore stands for a space inside a value:
// "FAKE_DISK" becomes "FAKE DISK".
std::string blanks(std::string text)
{
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// INQUIRY text fields have a fixed width and no terminator. "ABC" in width 8 gets five trailing
// spaces, and longer text is cut.
void putPadded(uint8_t* out, const std::string& text, size_t width)
{
    std::memset(out, ' ', width);
    std::memcpy(out, text.data(), std::min(width, text.size()));
}

// SCSI fields are big-endian: the bytes 00 00 01 00 read as 256.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void setBe32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }
void setBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

}  // namespace

FakeScsiSystem::FakeScsiSystem() = default;
FakeScsiSystem::~FakeScsiSystem() = default;

// Builds a spec from the key=value words of one line and adds the device only after the whole line
// has passed, so a bad line adds nothing. "path=/dev/x kind=cd blocks=16" makes a device with a
// 32768-byte medium.
bool FakeScsiSystem::addDescription(const std::string& line, std::string& error)
{
    // Without a '#', find returns npos and substr keeps the whole line.
    std::string text = line.substr(0, line.find('#'));
    std::istringstream words(text);
    std::string word;
    FakeScsiDeviceSpec spec;
    bool any = false;
    while (words >> word) {
        any = true;
        size_t eq = word.find('=');
        if (eq == std::string::npos) {
            error = "no '=' in '" + word + "'";
            return false;
        }
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        bool ok = true;
        // Clears ok when the value is malformed or above the limit. The oversized value is still
        // returned and stored, but the test of ok below drops the spec with it: type=32 fails
        // against the limit of 31.
        auto number = [&](uint64_t limit) {
            uint64_t v = parseUnsigned(value, ok);
            if (v > limit)
                ok = false;
            return v;
        };
        if (key == "path") spec.path = value;
        else if (key == "kind") { spec.kind = value; ok = value == "disk" || value == "cd" || value == "generic"; }
        else if (key == "type") spec.type = int(number(31));
        else if (key == "vendor") spec.vendor = blanks(value);
        else if (key == "product") spec.product = blanks(value);
        else if (key == "revision") spec.revision = blanks(value);
        else if (key == "address") {
            std::istringstream parts(value);
            std::string part;
            int i = 0;
            // Needs exactly four numbers up to 255. "1,0,3" ends with i at 3 and fails the test
            // after the loop, while a fifth part fails inside it.
            while (ok && std::getline(parts, part, ',')) {
                uint64_t v = parseUnsigned(part, ok);
                if (i >= 4 || v > 255)
                    ok = false;
                else
                    spec.address[i++] = uint8_t(v);
            }
            ok = ok && i == 4;
            spec.hasAddress = ok;
        }
        else if (key == "maxkb") { spec.maxKb = number(UINT64_MAX >> 10); spec.hasQueue = true; }
        else if (key == "segments") spec.segments = number(UINT32_MAX);
        else if (key == "dmaalign") spec.dmaAlign = number(UINT32_MAX);
        else if (key == "write") spec.writeCaps = uint8_t(number(255));
        else if (key == "dvdplusrw") spec.dvdPlusRw = number(1) != 0;
        else if (key == "dvdplusr") spec.dvdPlusR = number(1) != 0;
        else if (key == "medium") { spec.medium = value != "no"; ok = value == "yes" || value == "no"; }
        else if (key == "blocks") spec.blocks = uint32_t(number(1u << 20));
        else if (key == "failopcode") spec.failOpcode = int(number(255));
        else if (key == "failtur") spec.failTur = number(1) != 0;
        else if (key == "node") { spec.charNode = value == "char"; ok = value == "char" || value == "block"; }
        else if (key == "mounted") spec.mounted = number(1) != 0;
        else if (key == "held") spec.held = number(1) != 0;
        else if (key == "openerror") spec.openError = int(number(4095));
        else ok = false;
        // Unknown keys, malformed numbers and values outside their range all end here.
        if (!ok) {
            error = "bad word '" + word + "'";
            return false;
        }
    }
    if (!any)
        return true;   // blank or comment line
    if (spec.path.empty()) {
        error = "no path";
        return false;
    }
    addDevice(spec);
    return true;
}

// Adds devices while it reads, so the ones from lines before a bad line remain. At most 10000
// lines are used, and an error is prefixed with file name and line number.
bool FakeScsiSystem::loadDescription(const std::string& fileName, std::string& error)
{
    std::ifstream in(fileName);
    if (!in) {
        error = "cannot read '" + fileName + "'";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line) && number < 10000) {
        ++number;
        if (!addDescription(line, error)) {
            error = fileName + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

void FakeScsiSystem::addDevice(const FakeScsiDeviceSpec& spec)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto device = std::make_unique<Device>();
    // The spec and the index must be set before blockSize and buildTree, which depend on them. The
    // index is taken before the push, so the first device gets 0.
    device->spec = spec;
    device->index = int(m_devices.size());
    device->data.assign(size_t(spec.blocks) * device->blockSize(), 0);
    buildTree(*device);
    m_devices.push_back(std::move(device));
}

// Writes the entries that readFile, listDirectory and readMountInfo later answer from. It takes no
// lock itself; addDevice calls it with m_lock held. A block disk with index 1 gets the folder
// dev/block/8:16 and a partition 8:17.
void FakeScsiSystem::buildTree(Device& device)
{
    const FakeScsiDeviceSpec& s = device.spec;
    const std::string root = sysfsRoot();
    const std::string number = std::to_string(major(device.rdev())) + ":" + std::to_string(minor(device.rdev()));
    const std::string diskName = "fakedisk" + std::to_string(device.index);
    std::string folder;
    // A character node reaches its disk through device/block, which is listed to find the disk
    // name: index 1 leads to dev/char/21:1/device/block/fakedisk1.
    if (s.charNode) {
        const std::string parent = root + "/dev/char/" + number + "/device/block";
        if (s.kind == "generic")
            return;   // a generic node without a block device: no queue, nothing to mount
        m_folders[parent] = {diskName};
        folder = parent + "/" + diskName;
    } else {
        folder = root + "/dev/block/" + number;
    }
    // Computed from the index and not from rdev, because the disk behind a character node still
    // has major 8.
    const unsigned blockMinor = unsigned(device.index) * 16;
    m_files[folder + "/dev"] = "8:" + std::to_string(blockMinor) + "\n";
    // Without a queue these files do not exist, and readFile returns false for them.
    if (s.hasQueue) {
        m_files[folder + "/queue/max_sectors_kb"] = std::to_string(s.maxKb) + "\n";
        m_files[folder + "/queue/max_segments"] = std::to_string(s.segments) + "\n";
        m_files[folder + "/queue/dma_alignment"] = std::to_string(s.dmaAlign) + "\n";
    }
    const std::string part = diskName + "p1";
    std::vector<std::string> entries{"dev", "queue", "holders", part};
    m_folders[folder] = entries;
    // The folder is registered even when nothing holds the disk, so listing it succeeds with no
    // names.
    m_folders[folder + "/holders"] = s.held ? std::vector<std::string>{"dm-9"} : std::vector<std::string>{};
    m_files[folder + "/" + part + "/partition"] = "1\n";
    m_files[folder + "/" + part + "/dev"] = "8:" + std::to_string(blockMinor + 1) + "\n";
    m_folders[folder + "/" + part + "/holders"] = {};
    // The mount entry carries the partition's number, not the disk's: index 0 is mounted as 8:1 on
    // /mnt/fake0.
    if (s.mounted)
        m_mountInfo += "90 1 8:" + std::to_string(blockMinor + 1) + " / /mnt/fake" + std::to_string(device.index) +
                       " rw,relatime - ext4 /dev/" + part + " rw\n";
}

void FakeScsiSystem::setCandidates(const std::vector<std::string>& names)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The flag tells an empty list that was set on purpose from no list at all; without it,
    // candidateDevices names the added devices.
    m_ownCandidates = true;
    m_candidates = names;
}

std::vector<std::string> FakeScsiSystem::candidateDevices()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_ownCandidates)
        return m_candidates;
    std::vector<std::string> names;
    for (auto& d : m_devices)
        names.push_back(d->spec.path);
    return names;
}

// Counts successful opens; close does not lower it. An unknown path also gives 0.
int FakeScsiSystem::openCount(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& d : m_devices)
        if (d->spec.path == path)
            return d->opens;
    return 0;
}

// Returns the flags of the latest attempt, including one that failed, because open stores them
// before its checks.
int FakeScsiSystem::openFlags(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& d : m_devices)
        if (d->spec.path == path)
            return d->lastFlags;
    return 0;
}

int FakeScsiSystem::liveDescriptors()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return int(m_open.size());
}

FakeScsiCall FakeScsiSystem::lastCall()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastCall;
}

// Counts refused and failed requests too, since sgio counts before it validates.
uint64_t FakeScsiSystem::sgioCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sgioCount;
}

// Returns a copy, so a later WRITE does not change what the caller holds. An unknown path gives an
// empty vector.
std::vector<uint8_t> FakeScsiSystem::medium(const std::string& path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& d : m_devices)
        if (d->spec.path == path)
            return d->data;
    return {};
}

// Returns a descriptor or a negative errno value and leaves errno alone. The first device with the
// path decides.
int FakeScsiSystem::open(const char* path, int flags)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& d : m_devices) {
        if (d->spec.path != path)
            continue;
        d->lastFlags = flags;
        if (d->spec.openError)
            return -d->spec.openError;
        // O_EXCL: one holder at a time, as the sg and block drivers give it.
        if (flags & O_EXCL) {
            for (auto& [fd, dev] : m_open)
                if (dev == d.get())
                    return -EBUSY;
        }
        ++d->opens;
        // Numbers come from a counter and are not reused, so a descriptor used after close gives
        // -EBADF and does not reach another device.
        int fd = m_nextFd++;
        m_open[fd] = d.get();
        return fd;
    }
    return -ENOENT;
}

void FakeScsiSystem::close(int fd)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_open.erase(fd);
}

// Callers hold m_lock. A null result covers both closed and unknown descriptors.
FakeScsiSystem::Device* FakeScsiSystem::byFd(int fd)
{
    auto it = m_open.find(fd);
    return it == m_open.end() ? nullptr : it->second;
}

int FakeScsiSystem::fstat(int fd, struct stat& st)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Device* d = byFd(fd);
    if (!d)
        return -EBADF;
    // Only the mode and the device number carry information; the number leads to the folder made
    // by buildTree.
    std::memset(&st, 0, sizeof st);
    st.st_mode = (d->spec.charNode ? S_IFCHR : S_IFBLK) | 0660;
    st.st_rdev = d->rdev();
    return 0;
}

int FakeScsiSystem::ioctl(int fd, unsigned long request, void* argument)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Device* d = byFd(fd);
    if (!d)
        return -EBADF;
    if (request == SCSI_IOCTL_GET_IDLUN) {
        if (!d->spec.hasAddress)
            return -EINVAL;
        int* idlun = static_cast<int*>(argument);
        const uint8_t* a = d->spec.address;
        // The address is host, channel, id and lun, packed with the id lowest: 1,0,3,2 gives
        // 0x01000203. The second word is the host plus one, so it is not zero for host 0.
        idlun[0] = int(uint32_t(a[2]) | uint32_t(a[3]) << 8 | uint32_t(a[1]) << 16 | uint32_t(a[0]) << 24);
        idlun[1] = int(a[0]) + 1;
        return 0;
    }
    if (request == SG_IO)
        return sgio(*d, argument);
    return -ENOTTY;
}

// Answers one SG_IO request with m_lock held by ioctl. A negative return means that the request
// itself failed; a refusal by the device returns 0 and is reported through the status and sense
// data in the header.
int FakeScsiSystem::sgio(Device& device, void* argument)
{
    sg_io_hdr_t& h = *static_cast<sg_io_hdr_t*>(argument);
    ++m_sgioCount;
    m_lastCall = FakeScsiCall{};
    // Recorded before any check, so lastCall also shows refused requests. The copy is capped at 16
    // bytes because cmd_len comes from the caller.
    std::memcpy(m_lastCall.cdb, h.cmdp, std::min<size_t>(h.cmd_len, 16));
    m_lastCall.cdbLength = h.cmd_len;
    m_lastCall.direction = h.dxfer_direction;
    m_lastCall.dxferLength = h.dxfer_len;
    m_lastCall.timeoutMs = h.timeout;
    m_lastCall.data = h.dxferp;
    // The kernel refuses a CDB shorter than 6 bytes (or longer than 16) before it reaches the device.
    if (h.interface_id != 'S' || h.cmd_len < 6 || h.cmd_len > 16)
        return -EINVAL;
    const uint8_t* cdb = h.cmdp;
    const uint8_t op = cdb[0];
    // Simulates a transport failure. It returns before the header is touched, so its status fields
    // keep the caller's values.
    if (int(op) == device.spec.failOpcode || (op == 0x00 && device.spec.failTur))
        return -EIO;

    h.status = 0;
    h.masked_status = 0;
    h.host_status = 0;
    h.driver_status = 0;
    h.sb_len_wr = 0;
    // Starts as nothing transferred; deliver and WRITE lower it by the bytes they move.
    h.resid = int(h.dxfer_len);
    uint8_t* out = static_cast<uint8_t*>(h.dxferp);
    // Zero unless the caller reads from the device, so deliver copies nothing for another
    // direction.
    const uint32_t room = h.dxfer_direction == SG_DXFER_FROM_DEV ? h.dxfer_len : 0;
    // Reports CHECK CONDITION with fixed-format sense data. The length byte is 10 because it
    // counts what follows the first 8 of 18 bytes, and masked_status is the status 2 shifted right
    // by one.
    auto check = [&](uint8_t key, uint8_t asc, uint8_t ascq) {
        uint8_t sense[18] = {};
        sense[0] = 0x70;
        sense[2] = key;
        sense[7] = 10;
        sense[12] = asc;
        sense[13] = ascq;
        // Cut to the caller's sense buffer, which may be shorter than 18 bytes.
        const uint8_t n = std::min<uint8_t>(h.mx_sb_len, 18);
        if (h.sbp && n)
            std::memcpy(h.sbp, sense, n);
        h.sb_len_wr = n;
        h.status = 2;
        h.masked_status = 1;
        h.driver_status = 0x08;   // DRIVER_SENSE
        return 0;
    };
    // Copies what fits and reports the rest in resid: a 96-byte answer to a 252-byte read leaves
    // 156, while a 36-byte read gets 36 bytes and leaves 0.
    auto deliver = [&](const uint8_t* answer, uint32_t length) {
        const uint32_t n = std::min(length, room);
        if (n && out)
            std::memcpy(out, answer, n);
        h.resid = int(h.dxfer_len - n);
        return 0;
    };
    const bool cd = device.spec.kind == "cd";
    const bool noMedium = cd && !device.spec.medium;
    const uint32_t blockSize = device.blockSize();

    switch (op) {
    case 0x00:   // TEST UNIT READY
        // Key 2 with code 0x3a means not ready, medium not present.
        return noMedium ? check(2, 0x3a, 0) : 0;
    case 0x12: { // INQUIRY
        uint8_t inq[96] = {};
        inq[0] = uint8_t(device.peripheralType());
        inq[1] = cd ? 0x80 : 0;
        inq[2] = 5;
        inq[3] = 2;
        // The additional length leaves out the first five bytes: 96 - 5 = 91.
        inq[4] = 91;
        putPadded(inq + 8, device.spec.vendor, 8);
        putPadded(inq + 16, device.spec.product, 16);
        putPadded(inq + 32, device.spec.revision, 4);
        // The allocation length in the CDB limits the answer before the caller's buffer does.
        return deliver(inq, std::min<uint32_t>(be16(cdb + 3), sizeof inq));
    }
    case 0x25: { // READ CAPACITY(10)
        if (device.spec.kind == "generic")
            return check(5, 0x20, 0);
        if (noMedium)
            return check(2, 0x3a, 0);
        uint8_t cap[8];
        // The command reports the last block address, not the count: 16 blocks give 15. The test
        // for zero keeps an empty device from wrapping to 0xFFFFFFFF.
        setBe32(cap, device.spec.blocks ? device.spec.blocks - 1 : 0);
        setBe32(cap + 4, blockSize);
        return deliver(cap, 8);
    }
    case 0x28:   // READ(10)
    case 0x2a: { // WRITE(10)
        if (device.spec.kind == "generic")
            return check(5, 0x20, 0);
        if (noMedium)
            return check(2, 0x3a, 0);
        if (op == 0x2a && cd)
            return check(5, 0x20, 0);
        // 64-bit values keep the sum from wrapping. With 16 blocks, address 14 and count 2 pass,
        // while count 3 reaches 17 and is refused.
        const uint64_t lba = be32(cdb + 2), count = be16(cdb + 7);
        if (lba + count > device.spec.blocks)
            return check(5, 0x21, 0);
        const uint64_t bytes = count * blockSize;
        // Refuses a transfer larger than the caller's buffer before anything is copied. A count of
        // 0 passes without a buffer.
        if (bytes > h.dxfer_len || (count && !h.dxferp))
            return check(5, 0x24, 0);
        uint8_t* medium = device.data.data() + lba * blockSize;
        if (op == 0x28)
            return deliver(medium, uint32_t(bytes));
        // Only WRITE needs this test; for READ, deliver already moves nothing when the direction
        // is wrong.
        if (h.dxfer_direction != SG_DXFER_TO_DEV)
            return check(5, 0x24, 0);
        if (bytes)
            std::memcpy(medium, h.dxferp, size_t(bytes));
        h.resid = int(h.dxfer_len - bytes);
        return 0;
    }
    case 0x5a: { // MODE SENSE(10)
        // The low six bits hold the page code; the two above them select the kind of values and
        // are ignored.
        if (!cd || (cdb[2] & 0x3f) != 0x2a)
            return check(5, 0x24, 0);
        uint8_t page[32] = {};
        // The length leaves out its own two bytes, 32 - 2 = 30. The page starts after the 8-byte
        // header, and its own length is 32 - 10 = 22.
        setBe16(page, 30);
        page[8] = 0x2a;
        page[9] = 22;
        page[10] = 0x3f;
        page[11] = device.spec.writeCaps;
        return deliver(page, std::min<uint32_t>(be16(cdb + 7), sizeof page));
    }
    case 0x46: { // GET CONFIGURATION, RT 2: the starting feature only
        if (!cd)
            return check(5, 0x20, 0);
        const uint16_t feature = be16(cdb + 2);
        const bool present = (feature == 0x2a && device.spec.dvdPlusRw) || (feature == 0x2b && device.spec.dvdPlusR);
        uint8_t conf[16] = {};
        if (present) {
            // The length leaves out its own four bytes: 16 - 4 = 12 with the feature descriptor,
            // and 8 - 4 = 4 for the header alone.
            setBe32(conf, 12);
            setBe16(conf + 8, feature);
            conf[10] = 0x01;
            conf[11] = 4;
            conf[12] = 0x01;   // Write bit
        } else {
            setBe32(conf, 4);
        }
        return deliver(conf, std::min<uint32_t>(be16(cdb + 7), present ? 16u : 8u));
    }
    default:
        return check(5, 0x20, 0);
    }
}

// Succeeds even when nothing is mounted, with empty text.
bool FakeScsiSystem::readMountInfo(std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    text = m_mountInfo;
    return true;
}

bool FakeScsiSystem::readFile(const std::string& path, std::string& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Folders are named as the code builds them: "<folder>/<part>/.." is the folder itself.
    std::string p = path;
    auto it = m_files.find(p);
    if (it == m_files.end()) {
        size_t up = p.find("/../");
        if (up != std::string::npos) {
            // Drops the part before "/../": "/a/b/p1/../dev" becomes "/a/b/dev". Only the first
            // such step is resolved, and only after the exact path was not found.
            size_t slash = p.rfind('/', up - 1);
            if (slash != std::string::npos)
                it = m_files.find(p.substr(0, slash) + p.substr(up + 3));
        }
    }
    if (it == m_files.end())
        return false;
    text = it->second;
    return true;
}

// Returns false for a folder that was never registered and leaves names unchanged then.
bool FakeScsiSystem::listDirectory(const std::string& path, std::vector<std::string>& names)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_folders.find(path);
    if (it == m_folders.end())
        return false;
    names = it->second;
    return true;
}

}  // namespace platform
