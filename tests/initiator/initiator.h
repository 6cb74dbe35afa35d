// A raw-PDU iSCSI initiator for tests: builds exact PDUs, sends them to 127.0.0.1, and reads the target's
// answers with a time-out. It checks nothing by itself; tests assert on the fields it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantrell::test {

using KeyList = std::vector<std::pair<std::string, std::string>>;

struct Pdu {
    uint8_t bhs[48] = {};
    std::vector<uint8_t> ahs;       // sent as given (padded by the caller)
    std::vector<uint8_t> data;      // unpadded data segment

    uint8_t opcode() const { return bhs[0] & 0x3f; }
    uint8_t flags() const { return bhs[1]; }
    uint16_t u16(size_t off) const { return uint16_t(bhs[off] << 8 | bhs[off + 1]); }
    uint32_t u32(size_t off) const;
    void setU16(size_t off, uint16_t v);
    void setU32(size_t off, uint32_t v);
    uint32_t itt() const { return u32(16); }
    uint32_t statSn() const { return u32(24); }
    uint32_t expCmdSn() const { return u32(28); }
    uint32_t maxCmdSn() const { return u32(32); }
    uint32_t dataSegmentLength() const { return uint32_t(bhs[5]) << 16 | uint32_t(bhs[6]) << 8 | bhs[7]; }
    uint16_t tsih() const { return u16(14); }
    uint8_t statusClass() const { return bhs[36]; }
    uint8_t statusDetail() const { return bhs[37]; }
    // Login and Text: the data segment as name=value pairs.
    KeyList keys() const;
    std::string key(const std::string& name) const;     // "" when absent
    bool hasKey(const std::string& name) const;
};

// NUL-terminated name=value entries.
std::vector<uint8_t> encodeKeys(const KeyList& keys);

struct LoginRequest {
    uint8_t csg = 0;
    uint8_t nsg = 1;
    bool transit = true;
    bool cont = false;
    bool immediate = true;
    uint8_t versionMax = 0;
    uint8_t versionMin = 0;
    uint8_t isid[6] = {0x80, 0x12, 0x34, 0x56, 0x00, 0x01};
    uint16_t tsih = 0;
    uint32_t itt = 1;
    uint16_t cid = 0;
    uint32_t cmdSn = 1;
    uint32_t expStatSn = 0;
    KeyList keys;
};

Pdu buildLogin(const LoginRequest& request);
Pdu buildText(uint32_t itt, uint32_t cmdSn, uint32_t expStatSn, const KeyList& keys, bool immediate = true);
Pdu buildLogout(uint32_t itt, uint32_t cmdSn, uint32_t expStatSn, uint8_t reason = 0, bool immediate = true);
Pdu buildNopOut(uint32_t itt, uint32_t cmdSn, uint32_t expStatSn, const std::vector<uint8_t>& data = {},
                bool immediate = true);
// A SCSI Command (opcode 0x01) with F set and R/W flags as given.
Pdu buildScsiCommand(uint32_t itt, uint32_t cmdSn, uint32_t expStatSn, const uint8_t cdb[16], uint32_t edtl,
                     bool read, bool write, const std::vector<uint8_t>& immediateData = {});

class Initiator {
public:
    explicit Initiator(int timeoutMs = 5000) : m_timeoutMs(timeoutMs) {}
    ~Initiator();
    Initiator(const Initiator&) = delete;
    Initiator& operator=(const Initiator&) = delete;

    bool connect(uint16_t port);
    // Takes over a socket the test connected itself.
    void adopt(int fd) { close(); m_fd = fd; }
    void close();
    int fd() const { return m_fd; }

    bool sendBytes(const void* data, size_t length);
    // Header, AHS, data segment with its padding.
    bool sendPdu(const Pdu& pdu);
    // The next PDU (header and data, the AHS skipped); false on time-out, end of stream or error.
    bool recvPdu(Pdu& out);
    // Whether the target closed the connection (end of stream or reset) within the time-out; PDUs that
    // arrive first are skipped.
    bool waitClosed(int timeoutMs);

    // A complete login: security stage with AuthMethod (None unless CHAP is set up below), then the
    // operational stage, answering every key the target offers with the value it offered, until full
    // feature phase. Empty targetName means a discovery session. false with a reason in error().
    bool login(const std::string& targetName, const KeyList& extraOperationalKeys = {});
    // Logout (reason 0) and its response; true when the response code is 0.
    bool logout();
    // SendTargets=All in a discovery session; the TargetName values received.
    std::vector<std::string> sendTargets(const std::string& value = "All");

    // CHAP for login(): one-way unless peerSecret is set (mutual); responses in base64 when asked.
    void setChap(const std::string& name, const std::string& secret, bool base64 = false,
                 const std::string& peerSecret = "");

    const std::string& error() const { return m_error; }
    const Pdu& lastResponse() const { return m_last; }
    std::string initiatorName = "iqn.2025-01.test:initiator";
    uint8_t isid[6] = {0x80, 0x12, 0x34, 0x56, 0x00, 0x01};
    uint32_t cmdSn = 1;
    uint32_t expStatSn = 0;
    uint32_t nextItt = 1;
    uint16_t tsih = 0;
    // The key values the target settled, as it last sent them.
    KeyList negotiated;
    // The target's CHAP_N and whether its mutual response was right.
    std::string targetChapName;
    bool targetChapVerified = false;

private:
    bool exchange(LoginRequest& request, Pdu& response);
    bool readFull(void* buffer, size_t length);

    int m_fd = -1;
    int m_timeoutMs;
    std::string m_error;
    Pdu m_last;
    std::string m_chapName, m_chapSecret, m_chapPeerSecret;
    bool m_chapBase64 = false;
};

} // namespace vantrell::test
