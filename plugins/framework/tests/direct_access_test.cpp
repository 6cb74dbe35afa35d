// The direct-access command engine over an in-memory back end, and the sense completion.
#include "direct_access.h"
#include "plugin_log.h"
#include "scsi_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Sends single SCSI commands to the direct-access command engine and checks what comes back in the
// request block, the data buffer and the sense buffer. A Request owns all three, and its run()
// passes them to dispatch(), which reaches a plain vector through the sector methods that
// MemoryDisk overrides. Sense data that cannot be delivered with the failing command stays in the
// disk, so the order of requests within a test matters. The last two tests call the sense builder
// and the completion function directly, without a disk.
const DirectAccessTexts kTexts = {"Test_SscDispatch",
                                  "SSC: (0x%X), CDB: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n",
                                  "SCSIOP_XXX function (0x%X) not supported\n", STATUS_SUCCESS};

class MemoryDisk : public DirectAccessDevice {
public:
    // The 512ull factor makes the size a 64-bit product. The vector starts zero-filled, so sectors
    // that were never written read back as zeros.
    explicit MemoryDisk(uint32_t sectors) : DirectAccessDevice(kTexts), m_sectors(sectors), m_bytes(sectors * 512ull)
    {
        std::memset(m_inquiry, 0, sizeof(m_inquiry));
        // Byte 4 of INQUIRY data counts the bytes that follow it: 31 + 5 = 36, the standard
        // length. The array is longer, and a request for 255 bytes gets all 96.
        m_inquiry[4] = 31;
        std::memcpy(m_inquiry + 8, "VENDOR  ", 8);
    }
    std::vector<uint8_t>& bytes() { return m_bytes; }
    // Counts calls to readSectors, not sectors, so a test can tell whether a command got as far as
    // the back end.
    int reads = 0;

protected:
    uint32_t sectorCount() const override { return m_sectors; }
    // One cylinder is 512 sectors, so 2048 sectors give the 4 that the geometry page must report.
    uint32_t cylinders() const override { return m_sectors / 512; }
    uint32_t heads() const override { return 32; }
    const uint8_t* inquiryData() const override { return m_inquiry; }
    NTSTATUS readSectors(uint64_t first, uint32_t count, void* buffer, uint64_t size) override
    {
        ++reads;
        // The engine has to check the range before it calls. The sum is 64-bit: first = 0xFFFFFFFF
        // with count = 1 gives 0x100000000 and cannot wrap to 0.
        EXPECT_LE(first + count, m_sectors);
        EXPECT_GE(size, count * 512ull);
        std::memcpy(buffer, m_bytes.data() + first * 512, count * 512ull);
        return STATUS_SUCCESS;
    }
    NTSTATUS writeSectors(uint64_t first, uint32_t count, const void* buffer, uint64_t) override
    {
        EXPECT_LE(first + count, m_sectors);
        std::memcpy(m_bytes.data() + first * 512, buffer, count * 512ull);
        return STATUS_SUCCESS;
    }

private:
    uint32_t m_sectors;
    std::vector<uint8_t> m_bytes;
    uint8_t m_inquiry[96];
};

struct Request {
    SSC_REQUEST_BLOCK block{};
    uint8_t sense[SSC_SENSE_LENGTH];
    std::vector<uint8_t> data;
    // The fills 0xCC and 0xEE differ from zero, so a test can tell bytes the engine cleared from
    // bytes it never touched. The block points into this object's own data and sense, so do not
    // copy a Request or resize its data before running it.
    Request(std::initializer_list<uint8_t> cdb, uint32_t transfer) : data(transfer, 0xCC)
    {
        std::memset(sense, 0xEE, sizeof(sense));
        block.Length = sizeof(block);
        block.SenseLength = SSC_SENSE_LENGTH;
        block.TransferLength = transfer;
        block.DataBuffer = data.empty() ? nullptr : data.data();
        block.SenseBuffer = sense;
        size_t i = 0;
        // Bytes left out of the list stay zero, so {0x25} is a full command with zero operands.
        for (uint8_t b : cdb)
            block.Cdb[i++] = b;
    }
    // No completion routine is passed, so the results are read from the block once dispatch()
    // returns.
    NTSTATUS run(DirectAccessDevice& disk) { return disk.dispatch(&block, block.DataBuffer, nullptr, 0, 0, 0); }
};

class DirectAccessTest : public ::testing::Test {
protected:
    void SetUp() override { Log_SetLevel(-1); }
    // Sets a fixed level of 3 and does not restore whatever was active before SetUp.
    void TearDown() override { Log_SetLevel(3); }
    // The test framework builds a new fixture for each test, so contents, pending sense and the
    // read counter start fresh.
    MemoryDisk disk{2048};   // 1 MiB, 4 cylinders
};

// Commands whose outcome is a status, a transfer length and possibly a sense key / code.
TEST_F(DirectAccessTest, CommandTable)
{
    // The returned status and sscStatus are separate expectations because they can disagree: MODE
    // SENSE for page 8 returns success while the block reports an error. transferOut is the value
    // left in TransferLength afterwards.
    struct Case {
        const char* what;
        std::initializer_list<uint8_t> cdb;
        uint32_t transfer;
        NTSTATUS status;
        uint8_t sscStatus;
        uint32_t transferOut;
        uint8_t senseKey;
        uint8_t asc;
    };
    const uint8_t good = SSC_STATUS_SUCCESS;
    const uint8_t bad = SSC_STATUS_ERROR | SSC_STATUS_SENSE_VALID;
    // The READ cases sit on the edge of the disk: bytes 2 to 5 hold a big-endian address, so 07 FF
    // is sector 2047, the last one, and 08 00 is 2048, the first one outside. Address FFFFFFFF
    // with one sector would wrap to 0 in 32-bit arithmetic and look valid. VERIFY of 4 sectors
    // reports 4 * 512 = 2048 bytes although it has no data buffer.
    const Case cases[] = {
        {"TEST UNIT READY", {0x00}, 0, 0, good, 0, 0, 0},
        {"INQUIRY 36", {0x12, 0, 0, 0, 36}, 36, 0, good, 36, 0, 0},
        {"INQUIRY 255", {0x12, 0, 0, 0, 255}, 255, 0, good, 96, 0, 0},
        {"INQUIRY 35", {0x12, 0, 0, 0, 35}, 35, STATUS_BUFFER_TOO_SMALL, bad, 0, 3, 0},
        {"START STOP", {0x1B, 0, 0, 0, 1}, 0, 0, good, 0, 0, 0},
        {"READ CAPACITY", {0x25}, 8, 0, good, 8, 0, 0},
        {"READ CAPACITY short", {0x25}, 7, STATUS_BUFFER_TOO_SMALL, bad, 0, 3, 0},
        {"VERIFY", {0x2F, 0, 0, 0, 0, 0, 0, 0, 4}, 0, 0, good, 2048, 0, 0},
        {"REPORT LUNS", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 16, 0, good, 16, 0, 0},
        {"REPORT LUNS short", {0xA0}, 15, STATUS_BUFFER_TOO_SMALL, bad, 0, 3, 0},
        {"MODE SENSE 10", {0x5A, 0, 0x3F}, 64, STATUS_INVALID_DEVICE_REQUEST, bad, 0, 5, 0x24},
        {"unknown 0xFF", {0xFF}, 0, STATUS_INVALID_DEVICE_REQUEST, bad, 0, 5, 0x24},
        {"READ(16)", {0x88}, 512, STATUS_INVALID_DEVICE_REQUEST, bad, 0, 5, 0x24},
        {"MODE SENSE short", {0x1A, 0, 0x3F, 0, 11}, 11, STATUS_BUFFER_TOO_SMALL, bad, 0, 3, 0},
        {"MODE SENSE page 8", {0x1A, 0, 0x08, 0, 64}, 64, 0, bad, 0, 5, 0x24},
        {"READ last sector", {0x28, 0, 0, 0, 0x07, 0xFF, 0, 0, 1}, 512, 0, good, 512, 0, 0},
        {"READ past end", {0x28, 0, 0, 0, 0x08, 0x00, 0, 0, 1}, 512, STATUS_UNSUCCESSFUL, bad, 0, 5, 0},
        {"READ lba ffffffff", {0x28, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1}, 512, STATUS_UNSUCCESSFUL, bad, 0, 5, 0},
        {"WRITE lba ffffffff", {0x2A, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF}, 0xFFFF * 512u, STATUS_UNSUCCESSFUL,
         bad, 0, 5, 0},
        {"READ short buffer", {0x28, 0, 0, 0, 0, 0, 0, 0, 2}, 1023, STATUS_BUFFER_TOO_SMALL, bad, 0, 3, 0},
        {"READ 0 sectors", {0x28, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, good, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Request r(c.cdb, c.transfer);
        EXPECT_EQ(r.run(disk), c.status) << c.what;
        EXPECT_EQ(r.block.SscStatus, c.sscStatus) << c.what;
        EXPECT_EQ(r.block.TransferLength, c.transferOut) << c.what;
        // Sense bytes are compared only when the block marks them valid; otherwise the buffer need
        // not have been written.
        if (c.sscStatus & SSC_STATUS_SENSE_VALID) {
            EXPECT_EQ(r.block.ScsiStatus, SSC_SCSI_STATUS_CHECK_CONDITION) << c.what;
            EXPECT_EQ(r.sense[0], 0x70) << c.what;
            EXPECT_EQ(r.sense[2], c.senseKey) << c.what;
            // The additional length counts what follows byte 7, so 10 describes 18 bytes of sense.
            EXPECT_EQ(r.sense[7], 10) << c.what;
            EXPECT_EQ(r.sense[12], c.asc) << c.what;
        } else {
            EXPECT_EQ(r.block.ScsiStatus, SSC_SCSI_STATUS_GOOD) << c.what;
        }
    }
    // The zero-length READ succeeds without a back-end call, and the refused ones are stopped
    // before it.
    EXPECT_EQ(disk.reads, 1);   // only the last-sector read reached the back end
}

TEST_F(DirectAccessTest, ReadCapacityAndReportLunsData)
{
    // The answer is 8 bytes long; the 4 extra bytes begin as 0xCC and must come back as zero.
    Request cap({0x25}, 12);
    ASSERT_EQ(cap.run(disk), STATUS_SUCCESS);
    // The command reports the last address, 2048 - 1, not the number of sectors.
    EXPECT_EQ(Scsi_Get32(cap.data.data()), 2047u);
    EXPECT_EQ(Scsi_Get32(cap.data.data() + 4), 512u);
    for (int i = 8; i < 12; ++i)
        EXPECT_EQ(cap.data[i], 0);

    Request luns({0xA0}, 32);
    ASSERT_EQ(luns.run(disk), STATUS_SUCCESS);
    // The list length is 8, one entry of 8 bytes. That entry is LUN 0, which is all zeros, so
    // everything after the length field is zero.
    EXPECT_EQ(Scsi_Get32(luns.data.data()), 8u);
    for (int i = 4; i < 32; ++i)
        EXPECT_EQ(luns.data[i], 0) << i;
}

TEST_F(DirectAccessTest, ModeSensePages)
{
    // 48 bytes is the exact fit for all pages: 4 header, 8 block descriptor, 24 for page 0x04 and
    // 12 for page 0x1C.
    Request all({0x1A, 0, 0x3F, 0, 48}, 48);
    ASSERT_EQ(all.run(disk), STATUS_SUCCESS);
    EXPECT_EQ(all.block.TransferLength, 48u);
    const uint8_t* d = all.data.data();
    // The length byte does not count itself, hence 48 - 1.
    EXPECT_EQ(d[0], 47);
    EXPECT_EQ(d[3], 8);
    EXPECT_EQ(d[9], 0);
    EXPECT_EQ(d[10], 2);   // block length 512
    EXPECT_EQ(d[11], 0);
    // The first page starts at 4 + 8 = 12. Its length 0x16 is 22, plus 2 bytes of page header, so
    // the next page starts at 36.
    EXPECT_EQ(d[12], 0x04);
    EXPECT_EQ(d[13], 0x16);
    EXPECT_EQ(d[16], 4);    // cylinders, 24-bit big-endian in bytes 2..4 of the page
    EXPECT_EQ(d[17], 32);   // heads
    EXPECT_EQ(d[36], 0x1C);
    EXPECT_EQ(d[37], 0x0A);

    // After header and descriptor only 4 bytes remain, too few for either page. A request for all
    // pages then succeeds with no page: the length is 12 - 1 = 11 and the rest is cleared.
    Request small({0x1A, 0, 0x3F, 0, 16}, 16);
    ASSERT_EQ(small.run(disk), STATUS_SUCCESS);
    EXPECT_EQ(small.data[0], 11);
    EXPECT_EQ(small.block.SscStatus, SSC_STATUS_SUCCESS);
    for (int i = 12; i < 16; ++i)
        EXPECT_EQ(small.data[i], 0);

    // A single named page follows the descriptor directly: 12 + 12 = 24 bytes, so the length byte
    // is 23.
    Request ie({0x1A, 0, 0x1C, 0, 24}, 24);
    ASSERT_EQ(ie.run(disk), STATUS_SUCCESS);
    EXPECT_EQ(ie.data[0], 23);
    EXPECT_EQ(ie.data[12], 0x1C);

    // A named page without room is not written and is then refused.
    Request geometryNoRoom({0x1A, 0, 0x04, 0, 20}, 20);
    // The geometry page would need 12 + 24 = 36 bytes. The return value is still success, so the
    // refusal shows only in SscStatus and the sense data.
    EXPECT_EQ(geometryNoRoom.run(disk), STATUS_SUCCESS);
    EXPECT_EQ(geometryNoRoom.block.SscStatus, SSC_STATUS_ERROR | SSC_STATUS_SENSE_VALID);
    EXPECT_EQ(geometryNoRoom.sense[12], 0x24);
}

TEST_F(DirectAccessTest, WriteThenReadRoundTrip)
{
    // 0x07FE is sector 2046, so the two sectors end exactly at the end of the disk.
    Request w({0x2A, 0, 0, 0, 0x07, 0xFE, 0, 0, 2}, 1024);
    for (size_t i = 0; i < w.data.size(); ++i)
        w.data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(w.run(disk), STATUS_SUCCESS);
    EXPECT_EQ(w.block.TransferLength, 1024u);
    // This buffer starts as 0xCC, so it can match only if the read filled it.
    Request r({0x28, 0, 0, 0, 0x07, 0xFE, 0, 0, 2}, 1024);
    ASSERT_EQ(r.run(disk), STATUS_SUCCESS);
    EXPECT_EQ(r.data, w.data);
}

TEST_F(DirectAccessTest, SenseWithoutAutosenseWaitsForRequestSense)
{
    Request bad({0xFF}, 0);
    bad.block.Flags = SSC_FLAG_NO_AUTOSENSE;
    EXPECT_EQ(bad.run(disk), STATUS_INVALID_DEVICE_REQUEST);
    // The error is reported without the sense-valid bit, which tells the caller to ask for the
    // sense itself.
    EXPECT_EQ(bad.block.SscStatus, SSC_STATUS_ERROR);
    EXPECT_EQ(bad.sense[0], 0xEE);   // not written
    EXPECT_TRUE(disk.sense().pending());

    // REQUEST SENSE returns the stored sense and uses it up. The sense takes 18 bytes; the
    // remaining 14 are cleared.
    Request rs({0x03, 0, 0, 0, 32}, 32);
    ASSERT_EQ(rs.run(disk), STATUS_SUCCESS);
    EXPECT_EQ(rs.block.TransferLength, 32u);
    EXPECT_EQ(rs.data[0], 0x70);
    EXPECT_EQ(rs.data[2], 5);
    EXPECT_EQ(rs.data[12], 0x24);
    for (int i = 18; i < 32; ++i)
        EXPECT_EQ(rs.data[i], 0);
    EXPECT_FALSE(disk.sense().pending());

    // With nothing pending the command still succeeds and returns zeros, even for a length below
    // 18.
    Request again({0x03, 0, 0, 0, 8}, 8);
    ASSERT_EQ(again.run(disk), STATUS_SUCCESS);
    EXPECT_EQ(again.data, std::vector<uint8_t>(8, 0));

    // A short sense buffer also defers the sense.
    Request shortSense({0xFF}, 0);
    // One byte less than the 18 that fixed-format sense needs.
    shortSense.block.SenseLength = 17;
    shortSense.run(disk);
    EXPECT_EQ(shortSense.block.SscStatus, SSC_STATUS_ERROR);
    EXPECT_TRUE(disk.sense().pending());
    Request ok({0x00}, 0);
    ok.run(disk);
    EXPECT_FALSE(disk.sense().pending());   // any other outcome clears it
}

TEST_F(DirectAccessTest, LunOtherThanZeroAndMissingBufferFail)
{
    Request lun({0x00}, 0);
    // Even TEST UNIT READY, which needs no data, is refused for another LUN.
    lun.block.Lun = 1;
    EXPECT_EQ(lun.run(disk), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lun.block.SscStatus, SSC_STATUS_ERROR | SSC_STATUS_SENSE_VALID);
    EXPECT_EQ(lun.sense[2], 5);

    Request nobuf({0x28, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
    // A transfer of 0 left DataBuffer null. Raising the length afterwards gets past the length
    // check, so the missing pointer is what fails.
    nobuf.block.TransferLength = 512;
    EXPECT_EQ(nobuf.run(disk), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(disk.reads, 0);
}

TEST(SenseBuild, FixedFormatAndShortBuffer)
{
    Log_SetLevel(-1);
    uint8_t buffer[24];
    std::memset(buffer, 0xAA, sizeof(buffer));
    // Key 0x15 is masked to 5, and the length byte becomes 24 - 8 = 16.
    ASSERT_TRUE(Sense_BuildFixed(buffer, 24, 0x15, 0x24));
    EXPECT_EQ(buffer[0], 0x70);
    EXPECT_EQ(buffer[2], 0x05);   // low 4 bits only
    EXPECT_EQ(buffer[7], 16);
    EXPECT_EQ(buffer[12], 0x24);
    EXPECT_EQ(buffer[13], 0);
    EXPECT_EQ(buffer[23], 0);
    std::memset(buffer, 0xAA, sizeof(buffer));
    // A buffer below 18 bytes is refused before anything is written, as the intact 0xAA shows.
    EXPECT_FALSE(Sense_BuildFixed(buffer, 17, 5, 0));
    EXPECT_EQ(buffer[0], 0xAA);
    Log_SetLevel(3);
}

TEST(RequestComplete, SenseKeyFollowsStatusWithoutExplicitKey)
{
    Log_SetLevel(-1);
    struct Case {
        NTSTATUS status;
        uint8_t key;
    };
    // Without an explicit key the status picks one. STATUS_SUCCESS gets 5 too, because SscStatus
    // already says the command failed.
    const Case cases[] = {{STATUS_DEVICE_BUSY, 1}, {STATUS_BUFFER_TOO_SMALL, 3}, {STATUS_UNSUCCESSFUL, 5},
                          {STATUS_SUCCESS, 5}};
    for (const Case& c : cases) {
        SenseState sense;
        SSC_REQUEST_BLOCK request{};
        uint8_t buffer[SSC_SENSE_LENGTH] = {};
        request.SenseLength = SSC_SENSE_LENGTH;
        request.SenseBuffer = buffer;
        // Set beforehand, as a failing command would leave it; this leads to a check condition
        // even when the status is success.
        request.SscStatus = SSC_STATUS_ERROR;
        CommandOutcome outcome;
        outcome.status = c.status;
        outcome.additionalSenseCode = 0x99;   // ignored without an explicit key
        // The status is handed back unchanged, so a caller can return this result directly.
        EXPECT_EQ(Request_Complete(&request, outcome, sense, "Test"), c.status);
        EXPECT_EQ(buffer[2], c.key);
        EXPECT_EQ(buffer[12], 0);
        EXPECT_EQ(request.ScsiStatus, SSC_SCSI_STATUS_CHECK_CONDITION);
    }
    Log_SetLevel(3);
}

}  // namespace
