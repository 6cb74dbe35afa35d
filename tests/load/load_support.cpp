/*
 * Drives block reads and writes over a raw-PDU initiator, runs helper programs as children, and
 * reports how much heap and how many connections and sessions the target still holds. A read or
 * write sends one SCSI command and then loops over incoming PDUs, passing each to account before
 * acting on it, so that later PDUs acknowledge the newest status. Both use the Initiator's
 * nextItt, cmdSn and expStatSn counters without a lock, so an initiator must carry one command at
 * a time and belong to one thread.
 */
#include "load_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' run-time count of live heap bytes (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define VANTRELL_SANITIZER_HEAP 1
#endif

#include "server.h"
#include "sync.h"

namespace vantrell::load {

using test::Initiator;
using test::Pdu;

namespace {

constexpr uint8_t OP_NOP_IN = 0x20, OP_SCSI_RSP = 0x21, OP_DATA_IN = 0x25, OP_R2T = 0x31, OP_DATA_OUT = 0x05;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kMaxDataOut = 8192;     // the target's declared MaxRecvDataSegmentLength

// Fills a 10-byte READ or WRITE command in a 16-byte buffer, clearing all 16 bytes first. Numbers
// are big-endian: lba 0x00012345 becomes 00 01 23 45. The block count has two bytes, so it must
// not exceed 65535.
void cdb10(uint8_t* cdb, uint8_t opcode, uint32_t lba, uint32_t blocks)
{
    std::memset(cdb, 0, 16);
    cdb[0] = opcode;
    cdb[2] = uint8_t(lba >> 24);
    cdb[3] = uint8_t(lba >> 16);
    cdb[4] = uint8_t(lba >> 8);
    cdb[5] = uint8_t(lba);
    cdb[7] = uint8_t(blocks >> 8);
    cdb[8] = uint8_t(blocks);
}

// Status-carrying PDUs move ExpStatSN on; a ping that asks for an answer gets one.
bool account(Initiator& ini, const Pdu& pdu)
{
    if (pdu.opcode() == OP_NOP_IN) {
        const uint32_t ttt = pdu.u32(20);
        // Tag 0xffffffff means that no answer is wanted. Any other tag is copied into the NOP-Out
        // so the target can match the reply, and cmdSn is not advanced for it.
        if (ttt != 0xffffffffu) {
            Pdu answer = test::buildNopOut(0xffffffffu, ini.cmdSn, ini.expStatSn);
            answer.setU32(20, ttt);
            return ini.sendPdu(answer);
        }
        return true;
    }
    // Data-In carries a valid StatSN only when its S bit (0x01) is set, so other Data-In PDUs must
    // leave expStatSn alone.
    if (pdu.opcode() == OP_SCSI_RSP || (pdu.opcode() == OP_DATA_IN && (pdu.flags() & 0x01)))
        ini.expStatSn = pdu.statSn() + 1;
    return true;
}

// Answers one R2T with a run of Data-Out PDUs whose DataSN starts at 0. For length 20000 it sends
// 8192, 8192 and 3616 bytes, at offset, offset + 8192 and offset + 16384. The caller must have
// checked that offset + length lies within data.
bool sendDataOut(Initiator& ini, uint32_t itt, uint32_t ttt, uint32_t offset, uint32_t length,
                 const std::vector<uint8_t>& data)
{
    uint32_t dataSn = 0;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(kMaxDataOut, length - done);
        Pdu out;
        out.bhs[0] = OP_DATA_OUT;
        // The final bit (0x80) goes on the last PDU only; it tells the target that this burst is
        // complete.
        out.bhs[1] = done + n == length ? 0x80 : 0x00;
        out.setU32(16, itt);
        out.setU32(20, ttt);
        out.setU32(28, ini.expStatSn);
        out.setU32(36, dataSn++);
        out.setU32(40, offset + done);
        out.bhs[5] = uint8_t(n >> 16);
        out.bhs[6] = uint8_t(n >> 8);
        out.bhs[7] = uint8_t(n);
        out.data.assign(data.begin() + offset + done, data.begin() + offset + done + n);
        if (!ini.sendPdu(out))
            return false;
        done += n;
    }
    return true;
}

} // namespace

TempFolder::TempFolder()
{
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrell-load-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp");
    m_root = tmpl;
}

TempFolder::~TempFolder()
{
    // With an error_code a failed removal is dropped instead of being thrown out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

std::string binDir()
{
    const char* dir = std::getenv("VANTRELL_BIN_DIR");
    return dir ? dir : ".";
}

uint64_t heapInUse()
{
#ifdef VANTRELL_SANITIZER_HEAP
    return uint64_t(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    // Blocks that malloc maps directly are counted in hblkhd and not in uordblks, so large buffers
    // would be missed without the sum.
    return uint64_t(info.uordblks) + uint64_t(info.hblkhd);
#endif
}

bool waitIdle(test::InProcessTarget& target, int timeoutMs)
{
    return target.server().liveCount().wait(uint32_t(timeoutMs));
}

bool waitAccepted(test::InProcessTarget& target, int timeoutMs)
{
    // The live count is signalled while nothing is connected, so unsignalled means a connection
    // was taken. A timeout of 0 still looks once.
    for (int waited = 0; waited <= timeoutMs; waited += 2) {
        if (!target.server().liveCount().isSignalled())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

size_t connectionCount(test::InProcessTarget& target)
{
    LockGuard guard(target.server().lock());
    return target.server().connections().count();
}

size_t sessionCount(test::InProcessTarget& target)
{
    LockGuard guard(target.server().lock());
    return target.server().sessions().count();
}

bool makeImage(const std::string& file, const std::string& size, std::string& error)
{
    error.clear();
    return test::runProgram({binDir() + "/tamrick", file, size}, error) == 0;
}

bool loadPellmar(test::InProcessTarget& target, const std::string& folder)
{
    std::filesystem::create_directories(folder + "/images");
    std::filesystem::create_directories(folder + "/sys");
    return target.loadPlugin("Pellmar", "Pellmar.so", "Image file",
                             {{"imagedir", folder + "/images"}, {"sysfsroot", folder + "/sys"}, {"loglevel", "1"}});
}

std::string addImageDisk(test::InProcessTarget& target, const std::string& name, const std::string& file)
{
    return target.addDevice(name, {{"file", file}, {"clustered", "yes"}});
}

LoadResult runLoad(uint16_t port, const std::string& target, const std::vector<std::string>& arguments,
                   int timeoutMs)
{
    std::vector<std::string> argv = {VANTRELL_LOADGEN, "--portal", "127.0.0.1:" + std::to_string(port),
                                     "--target", target};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    LoadResult result;
    result.exitCode = test::runProgram(argv, result.output, timeoutMs);
    // Searches from the end, so the last occurrence of a name counts. A missing field reads as 0,
    // which makes absent errors look like none; callers must check exitCode and ops too.
    auto field = [&](const char* name) -> uint64_t {
        const size_t at = result.output.rfind(name);
        return at == std::string::npos ? 0 : std::strtoull(result.output.c_str() + at + std::strlen(name), nullptr, 10);
    };
    result.ops = field("ops=");
    result.errors = field("errors=");
    result.mismatches = field("mismatches=");
    return result;
}

test::KeyList r2tOnlyKeys()
{
    return {{"InitialR2T", "Yes"}, {"ImmediateData", "No"}, {"MaxRecvDataSegmentLength", "8192"}};
}

int writeBlocks(Initiator& ini, uint32_t lba, const std::vector<uint8_t>& data, uint32_t firstBurst)
{
    const uint32_t length = uint32_t(data.size());
    const uint32_t itt = ini.nextItt++;
    uint8_t cdb[16];
    cdb10(cdb, 0x2a, lba, length / kBlock);
    // With the default firstBurst of 0 the command carries no data and the target fetches it all
    // by R2T. A 4096-byte write with firstBurst 4096 goes out whole with the command.
    const uint32_t immediate = std::min(firstBurst, length);
    std::vector<uint8_t> head(data.begin(), data.begin() + immediate);
    if (!ini.sendPdu(test::buildScsiCommand(itt, ini.cmdSn++, ini.expStatSn, cdb, length, false, true, head)))
        return -1;
    // The bound keeps a target that sends other PDUs without end from holding the caller forever.
    for (int i = 0; i < 10000; ++i) {
        Pdu pdu;
        if (!ini.recvPdu(pdu) || !account(ini, pdu))
            return -1;
        if (pdu.opcode() == OP_R2T && pdu.itt() == itt) {
            const uint32_t offset = pdu.u32(40), wanted = pdu.u32(44);
            // The sum is taken in 64 bits so it cannot wrap; an R2T reaching past the data fails
            // the write.
            if (uint64_t(offset) + wanted > length || !sendDataOut(ini, itt, pdu.u32(20), offset, wanted, data))
                return -1;
        } else if (pdu.opcode() == OP_SCSI_RSP && pdu.itt() == itt) {
            // Byte 3 is a SCSI status only if the iSCSI response in byte 2 is 0, command completed
            // at target.
            return pdu.bhs[2] == 0 ? pdu.bhs[3] : -1;
        }
    }
    return -1;
}

int readBlocks(Initiator& ini, uint32_t lba, uint32_t blocks, std::vector<uint8_t>& data)
{
    const uint32_t length = blocks * kBlock;
    // Zero-filled first, so bytes the target does not send stay 0 and show up when the caller
    // compares.
    data.assign(length, 0);
    const uint32_t itt = ini.nextItt++;
    uint8_t cdb[16];
    cdb10(cdb, 0x28, lba, blocks);
    if (!ini.sendPdu(test::buildScsiCommand(itt, ini.cmdSn++, ini.expStatSn, cdb, length, true, false)))
        return -1;
    for (int i = 0; i < 100000; ++i) {
        Pdu pdu;
        if (!ini.recvPdu(pdu) || !account(ini, pdu))
            return -1;
        if (pdu.itt() != itt)
            continue;
        if (pdu.opcode() == OP_DATA_IN) {
            const uint32_t offset = pdu.u32(40);
            if (uint64_t(offset) + pdu.data.size() > length)
                return -1;
            std::memcpy(data.data() + offset, pdu.data.data(), pdu.data.size());
            // A Data-In with the S bit carries the status itself, and no SCSI Response follows it.
            if (pdu.flags() & 0x01)
                return pdu.bhs[3];
        } else if (pdu.opcode() == OP_SCSI_RSP) {
            return pdu.bhs[2] == 0 ? pdu.bhs[3] : -1;
        }
    }
    return -1;
}

std::vector<uint8_t> pattern(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> v(bytes);
    // Xorshift would stay at zero if it started there, so 1 is added: seed 0 starts from x = 1 and
    // gives 0x21 as its first byte.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x);
    }
    return v;
}

void resetConnection(Initiator& ini)
{
    if (ini.fd() < 0)
        return;
    linger off{1, 0};
    // Must be set before the close, which then drops unsent data and sends the reset.
    setsockopt(ini.fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ini.close();
}

} // namespace vantrell::load
