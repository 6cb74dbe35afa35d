// The 48-byte basic header segment of an iSCSI PDU (RFC 3720, section 10.2), kept in wire order.
// Fields are read and written through named accessors over the bytes; values inside other objects are
// host order and are converted here only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Big-endian accessors over bytes.
inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
inline uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void setBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void setBe24(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 16); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v); }
inline void setBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// Serial number arithmetic (RFC 1982) for CmdSN, StatSN and DataSN: the signed 32-bit difference of two
// numbers decides which is later. snDiff(a, b) > 0 means a is later than b.
inline int32_t snDiff(uint32_t a, uint32_t b) { return int32_t(a - b); }

// Round a data segment length up to the 4-byte boundary of its padding (64-bit, no wrap).
inline uint64_t padTo4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

enum iScsiOpcode : uint8_t {
    ISCSI_OP_NOP_OUT = 0x00,
    ISCSI_OP_SCSI_CMD = 0x01,
    ISCSI_OP_TASK_MGMT_REQ = 0x02,
    ISCSI_OP_LOGIN_REQ = 0x03,
    ISCSI_OP_TEXT_REQ = 0x04,
    ISCSI_OP_DATA_OUT = 0x05,
    ISCSI_OP_LOGOUT_REQ = 0x06,
    ISCSI_OP_SNACK_REQ = 0x10,
    ISCSI_OP_NOP_IN = 0x20,
    ISCSI_OP_SCSI_RSP = 0x21,
    ISCSI_OP_TASK_MGMT_RSP = 0x22,
    ISCSI_OP_LOGIN_RSP = 0x23,
    ISCSI_OP_TEXT_RSP = 0x24,
    ISCSI_OP_DATA_IN = 0x25,
    ISCSI_OP_LOGOUT_RSP = 0x26,
    ISCSI_OP_R2T = 0x31,
    ISCSI_OP_ASYNC_MSG = 0x32,
    ISCSI_OP_REJECT = 0x3f,
};

// Flag bits of byte 1.
enum : uint8_t {
    BHS_FLAG_F = 0x80,          // final
    BHS_FLAG_R = 0x40,          // SCSI Command: read
    BHS_FLAG_W = 0x20,          // SCSI Command: write
    BHS_LOGIN_T = 0x80,         // Login: transit
    BHS_LOGIN_C = 0x40,         // Login: continue
    BHS_RSP_BIDI_OVERFLOW = 0x10,   // o
    BHS_RSP_BIDI_UNDERFLOW = 0x08,  // u
    BHS_RSP_OVERFLOW = 0x04,        // O
    BHS_RSP_UNDERFLOW = 0x02,       // U
    BHS_DATAIN_STATUS = 0x01,       // S
};

struct Bhs {
    static constexpr size_t Size = 48;
    uint8_t bytes[Size];

    void clear() { std::memset(bytes, 0, Size); }

    uint8_t u8(size_t off) const { return bytes[off]; }
    void setU8(size_t off, uint8_t v) { bytes[off] = v; }
    uint16_t u16(size_t off) const { return be16(bytes + off); }
    void setU16(size_t off, uint16_t v) { setBe16(bytes + off, v); }
    uint32_t u32(size_t off) const { return be32(bytes + off); }
    void setU32(size_t off, uint32_t v) { setBe32(bytes + off, v); }

    // Byte 0: I bit and opcode.
    uint8_t opcode() const { return bytes[0] & 0x3f; }
    bool immediate() const { return (bytes[0] & 0x40) != 0; }
    void setOpcode(uint8_t op) { bytes[0] = op & 0x3f; }

    // Byte 1: opcode-specific flags, bit 7 is F in most PDUs.
    uint8_t flags() const { return bytes[1]; }
    void setFlags(uint8_t f) { bytes[1] = f; }
    bool final() const { return (bytes[1] & BHS_FLAG_F) != 0; }

    // Byte 4 is TotalAHSLength in 4-byte words, bytes 5-7 the DataSegmentLength; read separately.
    uint8_t totalAhsLength() const { return bytes[4]; }
    uint32_t ahsBytes() const { return uint32_t(bytes[4]) * 4; }
    uint32_t dataSegmentLength() const { return be24(bytes + 5); }
    uint32_t paddedDataSegmentLength() const { return uint32_t(padTo4(dataSegmentLength())); }
    // Sets TotalAHSLength 0 and the 24-bit DataSegmentLength (the target sends no AHS).
    void setDataSegmentLength(uint32_t n) { bytes[4] = 0; setBe24(bytes + 5, n); }

    const uint8_t* lun() const { return bytes + 8; }
    void setLun(const uint8_t* lun8) { std::memcpy(bytes + 8, lun8, 8); }

    uint32_t itt() const { return u32(16); }
    void setItt(uint32_t v) { setU32(16, v); }
    // Requests: bytes 20-23 (TTT of Data-Out/NOP-Out, Expected Data Transfer Length of a SCSI Command).
    uint32_t ttt() const { return u32(20); }
    void setTtt(uint32_t v) { setU32(20, v); }
    uint32_t expectedDataTransferLength() const { return u32(20); }
    uint32_t cmdSn() const { return u32(24); }
    uint32_t expStatSn() const { return u32(28); }
    const uint8_t* cdb() const { return bytes + 32; }
    uint32_t dataSn() const { return u32(36); }
    uint32_t bufferOffset() const { return u32(40); }

    // Responses.
    void setStatSn(uint32_t v) { setU32(24, v); }
    void setExpCmdSn(uint32_t v) { setU32(28, v); }
    void setMaxCmdSn(uint32_t v) { setU32(32, v); }
    uint32_t statSn() const { return u32(24); }
    uint32_t expCmdSn() const { return u32(28); }
    uint32_t maxCmdSn() const { return u32(32); }
};
static_assert(sizeof(Bhs) == Bhs::Size, "the basic header segment is 48 bytes");
