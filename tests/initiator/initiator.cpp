/*
 * Plays the client side of iSCSI against a target on the loopback address, with blocking calls and
 * one request in flight at a time. The build functions lay out a request's 48-byte header,
 * sendPdu() adds lengths and padding, and recvPdu() turns the reply back into a Pdu whose text
 * keys can be looked up. connect() has to come first, then login(), which repeats exchange() until
 * the target grants the full feature phase; sendTargets() and logout() follow on the same socket.
 * These calls share the sequence numbers: requests carry cmdSn and expStatSn, and an accepted
 * response moves expStatSn to one past its StatSN.
 */
#include "initiator.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/md5.h"

namespace vantrell::test {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns a 0x (hex) or 0b (base64) text value into bytes. A value with neither prefix, or with
// nothing after it, gives an empty vector, which login() treats as a missing challenge.
std::vector<uint8_t> decodeValue(const std::string& v)
{
    std::vector<uint8_t> out;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        std::string hex = v.substr(2);
        // An odd digit count gets a leading zero so the digits pair up from the right: 0xabc
        // becomes the bytes 0a bc.
        if (hex.size() % 2)
            hex = "0" + hex;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
        uint32_t bits = 0;
        int n = 0;
        for (size_t i = 2; i < v.size() && v[i] != '='; ++i) {
            const char* p = std::strchr(kB64, v[i]);
            if (!p)
                break;
            bits = bits << 6 | uint32_t(p - kB64);
            if (++n == 4) {
                out.push_back(uint8_t(bits >> 16));
                out.push_back(uint8_t(bits >> 8));
                out.push_back(uint8_t(bits));
                bits = 0;
                n = 0;
            }
        }
        // A short last group still holds whole bytes above some filler bits. Three characters are
        // 18 bits, so two bytes sit above 2 spare bits; two characters are 12 bits, so one byte
        // sits above 4.
        if (n == 3) {
            out.push_back(uint8_t(bits >> 10));
            out.push_back(uint8_t(bits >> 2));
        } else if (n == 2) {
            out.push_back(uint8_t(bits >> 4));
        }
    }
    return out;
}

std::string encodeHex(const uint8_t* d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Packs three bytes into 24 bits and emits four 6-bit characters, with '=' where the input ran
// out. The single byte 0x4d gives 0bTQ==, and a 16-byte digest gives 24 characters ending in ==.
std::string encodeBase64(const uint8_t* d, size_t n)
{
    std::string s = "0b";
    for (size_t i = 0; i < n; i += 3) {
        uint32_t b = uint32_t(d[i]) << 16 | (i + 1 < n ? uint32_t(d[i + 1]) << 8 : 0) | (i + 2 < n ? d[i + 2] : 0);
        s += kB64[b >> 18 & 63];
        s += kB64[b >> 12 & 63];
        s += i + 1 < n ? kB64[b >> 6 & 63] : '=';
        s += i + 2 < n ? kB64[b & 63] : '=';
    }
    return s;
}

// The CHAP digest is MD5 over identifier, secret and challenge in exactly this order; both sides
// must hash the same sequence to agree. It serves to answer the target's challenge and to compute
// the answer expected to our own.
std::vector<uint8_t> chapResponse(uint8_t id, const std::string& secret, const std::vector<uint8_t>& challenge)
{
    Md5 md5;
    md5.update(&id, 1);
    md5.update(secret.data(), secret.size());
    md5.update(challenge.data(), challenge.size());
    std::vector<uint8_t> digest(16);
    md5.final(digest.data());
    return digest;
}

// Keys that login() must not echo back: they state a fact about one side or belong to
// authentication, so returning the target's value as our own would be wrong.
bool declarative(const std::string& name)
{
    static const char* const names[] = {"MaxRecvDataSegmentLength", "TargetPortalGroupTag", "TargetAlias",
                                        "TargetAddress", "CHAP_A", "CHAP_I", "CHAP_C", "CHAP_N", "CHAP_R",
                                        "AuthMethod", "TargetName", "SessionType"};
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

// Replaces the value in place when the name exists, so a name stays unique and keeps its position.
// This lets a caller's operational key override a default, and a later login response override an
// earlier one in negotiated.
void setKey(KeyList& keys, const std::string& name, const std::string& value)
{
    for (auto& kv : keys)
        if (kv.first == name) {
            kv.second = value;
            return;
        }
    keys.emplace_back(name, value);
}

} // namespace

// Header fields are big-endian: bytes 00 00 20 00 read as 8192. The casts come before the shifts
// because a byte would otherwise be promoted to signed int, and a high byte shifted by 24 could
// overflow it. Four bytes from off must lie inside the header.
uint32_t Pdu::u32(size_t off) const
{
    return uint32_t(bhs[off]) << 24 | uint32_t(bhs[off + 1]) << 16 | uint32_t(bhs[off + 2]) << 8 | bhs[off + 3];
}

void Pdu::setU16(size_t off, uint16_t v)
{
    bhs[off] = uint8_t(v >> 8);
    bhs[off + 1] = uint8_t(v);
}

void Pdu::setU32(size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bhs[off + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// Splits the data segment at NUL bytes. Empty entries are skipped, and the last entry need not be
// terminated. Order and duplicates are kept, which sendTargets() needs because TargetName repeats
// once per target.
KeyList Pdu::keys() const
{
    KeyList out;
    size_t i = 0;
    while (i < data.size()) {
        size_t end = i;
        while (end < data.size() && data[end] != 0)
            ++end;
        std::string entry(reinterpret_cast<const char*>(data.data()) + i, end - i);
        if (!entry.empty()) {
            // Only the first '=' separates name from value, so base64 padding at the end of a
            // value survives.
            size_t eq = entry.find('=');
            if (eq == std::string::npos)
                out.emplace_back(entry, "");
            else
                out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        }
        i = end + 1;
    }
    return out;
}

// Gives the first match, or an empty string both for an absent key and for one with an empty
// value; hasKey() tells these apart.
std::string Pdu::key(const std::string& name) const
{
    for (auto& kv : keys())
        if (kv.first == name)
            return kv.second;
    return "";
}

bool Pdu::hasKey(const std::string& name) const
{
    for (auto& kv : keys())
        if (kv.first == name)
            return true;
    return false;
}

std::vector<uint8_t> encodeKeys(const KeyList& keys)
{
    std::vector<uint8_t> out;
    for (const auto& kv : keys) {
        std::string entry = kv.first + "=" + kv.second;
        out.insert(out.end(), entry.begin(), entry.end());
        out.push_back(0);
    }
    return out;
}

Pdu buildLogin(const LoginRequest& r)
{
    Pdu p;
    p.bhs[0] = uint8_t(0x03 | (r.immediate ? 0x40 : 0));
    // Packs the transit and continue bits with the current and next stage. Asking to move from
    // stage 0 to 1 gives 0x81; from stage 1 to 3 it gives 0x87.
    p.bhs[1] = uint8_t((r.transit ? 0x80 : 0) | (r.cont ? 0x40 : 0) | (r.csg & 3) << 2 | (r.nsg & 3));
    p.bhs[2] = r.versionMax;
    p.bhs[3] = r.versionMin;
    std::memcpy(p.bhs + 8, r.isid, 6);
    p.setU16(14, r.tsih);
    p.setU32(16, r.itt);
    p.setU16(20, r.cid);
    p.setU32(24, r.cmdSn);
    p.setU32(28, r.expStatSn);
    p.data = encodeKeys(r.keys);
    return p;
}

Pdu buildText(uint32_t itt, uint32_t cmdSn, uint32_t expStatSn, const KeyList& keys, bool immediate)
{
    Pdu p;
    p.bhs[0] = uint8_t(0x04 | (immediate ? 0x40 : 0));
    p.bhs[1] = 0x80;
    p.setU32(16, itt);
    // The all-ones target transfer tag marks a new exchange rather than the continuation of one
    // the target began. buildNopOut() uses it in the same way, for a ping that answers no target
    // request.
    p.setU32(20, 0xffffffff);
    p.setU32(24, cmdSn);
    p.setU32(28, expStatSn);
    p.data = encodeKeys(keys);
    return p;
}

Pdu buildLogout(uint32_t itt, uint32_t cmdSn, uint32_t expStatSn, uint8_t reason, bool immediate)
{
    Pdu p;
    p.bhs[0] = uint8_t(0x06 | (immediate ? 0x40 : 0));
    p.bhs[1] = uint8_t(0x80 | (reason & 0x7f));
    p.setU32(16, itt);
    p.setU32(24, cmdSn);
    p.setU32(28, expStatSn);
    return p;
}

Pdu buildNopOut(uint32_t itt, uint32_t cmdSn, uint32_t expStatSn, const std::vector<uint8_t>& data, bool immediate)
{
    Pdu p;
    p.bhs[0] = uint8_t(0x00 | (immediate ? 0x40 : 0));
    p.bhs[1] = 0x80;
    p.setU32(16, itt);
    p.setU32(20, 0xffffffff);
    p.setU32(24, cmdSn);
    p.setU32(28, expStatSn);
    p.data = data;
    return p;
}

Pdu buildScsiCommand(uint32_t itt, uint32_t cmdSn, uint32_t expStatSn, const uint8_t cdb[16], uint32_t edtl, bool read,
                     bool write, const std::vector<uint8_t>& immediateData)
{
    Pdu p;
    p.bhs[0] = 0x01;
    // Bit 0x80 marks the command as final, 0x40 and 0x20 give the data direction, and the low 1
    // asks for simple task ordering. A read is therefore 0xc1 and a write 0xa1.
    p.bhs[1] = uint8_t(0x80 | (read ? 0x40 : 0) | (write ? 0x20 : 0) | 0x01);
    p.setU32(16, itt);
    p.setU32(20, edtl);
    p.setU32(24, cmdSn);
    p.setU32(28, expStatSn);
    std::memcpy(p.bhs + 32, cdb, 16);
    p.data = immediateData;
    return p;
}

Initiator::~Initiator() { close(); }

bool Initiator::connect(uint16_t port)
{
    // Drops an earlier connection first, so the object can be reused without leaking its
    // descriptor.
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno == EINTR) {
        // A signal (a fuzzer's timer, say) interrupted connect(): the connection goes on in the
        // background and is waited for, not restarted.
        pollfd p{m_fd, POLLOUT, 0};
        int r;
        do
            r = ::poll(&p, 1, m_timeoutMs);
        while (r < 0 && errno == EINTR);
        // Writability only says the attempt has ended; SO_ERROR says how. The result goes back
        // into errno so that the failure branch below reports it like a direct connect() error,
        // with a timeout shown as ETIMEDOUT.
        int soError = r > 0 ? 0 : ETIMEDOUT;
        socklen_t length = sizeof soError;
        if (r > 0 && getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
            soError = errno;
        errno = soError;
        rc = soError == 0 ? 0 : -1;
    }
    if (rc != 0) {
        // The text is built before close(), which may change errno.
        m_error = std::string("connect: ") + std::strerror(errno);
        close();
        return false;
    }
    int on = 1;
    // Small requests go out at once instead of being held back by Nagle's algorithm while earlier
    // data awaits acknowledgement.
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

void Initiator::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Loops because send() may accept only part of the buffer. MSG_NOSIGNAL turns a connection closed
// by the peer into a false return instead of a SIGPIPE that would end the test process.
bool Initiator::sendBytes(const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ::send(m_fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

// Works on a copy and overwrites header bytes 4 to 7 from the actual vector sizes, so lengths set
// by the caller have no effect. The AHS length is counted in 4-byte words, so ahs must hold a
// multiple of 4 bytes; the data length has 24 bits. No digests are written here or read by
// recvPdu(), so the login must not turn them on.
bool Initiator::sendPdu(const Pdu& pdu)
{
    Pdu copy = pdu;
    uint32_t length = uint32_t(pdu.data.size());
    copy.bhs[4] = uint8_t(pdu.ahs.size() / 4);
    copy.bhs[5] = uint8_t(length >> 16);
    copy.bhs[6] = uint8_t(length >> 8);
    copy.bhs[7] = uint8_t(length);
    std::vector<uint8_t> wire(copy.bhs, copy.bhs + 48);
    wire.insert(wire.end(), pdu.ahs.begin(), pdu.ahs.end());
    wire.insert(wire.end(), pdu.data.begin(), pdu.data.end());
    // Pads with zeros to a 4-byte boundary without counting them in the length field: 5 data bytes
    // get 3 zeros, and 8 get none.
    wire.resize(wire.size() + ((4 - length % 4) % 4), 0);
    return sendBytes(wire.data(), wire.size());
}

// One deadline covers the whole buffer, so a peer that trickles bytes cannot extend the wait.
// False means timeout, error or end of stream, and part of the buffer may already be filled.
bool Initiator::readFull(void* buffer, size_t length)
{
    auto* p = static_cast<uint8_t*>(buffer);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
    while (length > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd pfd{m_fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = ::recv(m_fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

// Reads the fixed header first because it holds the sizes of what follows. A false return can
// leave out partly filled, and the stream is then no longer at a PDU boundary.
bool Initiator::recvPdu(Pdu& out)
{
    out = Pdu();
    if (m_fd < 0 || !readFull(out.bhs, 48))
        return false;
    size_t ahs = size_t(out.bhs[4]) * 4;
    if (ahs) {
        out.ahs.resize(ahs);
        if (!readFull(out.ahs.data(), ahs))
            return false;
    }
    uint32_t length = out.dataSegmentLength();
    // Padding must be consumed too, or the next header would be read from the wrong offset. A
    // length of 5 reads 8 bytes, then the vector is cut back to 5.
    size_t padded = (length + 3u) & ~3u;
    std::vector<uint8_t> data(padded);
    if (padded && !readFull(data.data(), padded))
        return false;
    data.resize(length);
    out.data = std::move(data);
    return true;
}

// Reads and discards incoming data until the peer ends the connection, since unread bytes would
// hide the end of stream. A reset or other receive error also counts as closed, as does having no
// socket; only a timeout or a failed poll() gives false. The descriptor itself stays open until
// close().
bool Initiator::waitClosed(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[4096];
    while (m_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd pfd{m_fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR)
            return true;
    }
    return true;
}

void Initiator::setChap(const std::string& name, const std::string& secret, bool base64, const std::string& peerSecret)
{
    m_chapName = name;
    m_chapSecret = secret;
    m_chapBase64 = base64;
    m_chapPeerSecret = peerSecret;
}

// One login round trip. It stamps the session's counters and ISID into the request, so callers
// need not set them, and leaves cmdSn unchanged.
bool Initiator::exchange(LoginRequest& request, Pdu& response)
{
    request.cmdSn = cmdSn;
    request.expStatSn = expStatSn;
    std::memcpy(request.isid, isid, 6);
    if (!sendPdu(buildLogin(request))) {
        m_error = "send failed";
        return false;
    }
    if (!recvPdu(response)) {
        m_error = "no Login Response";
        return false;
    }
    // Stored before the checks, so a refused or unexpected response can still be inspected.
    m_last = response;
    if (response.opcode() != 0x23) {
        m_error = "unexpected opcode " + std::to_string(response.opcode());
        return false;
    }
    if (response.statusClass() != 0) {
        m_error = "login refused " + std::to_string(response.statusClass()) + "/" + std::to_string(response.statusDetail());
        return false;
    }
    expStatSn = response.statSn() + 1;
    for (const auto& kv : response.keys())
        setKey(negotiated, kv.first, kv.second);
    return true;
}

// Runs the login as a loop in which each response decides the next request. Without CHAP the usual
// path is two rounds, security then operational; with CHAP, two more rounds choose the algorithm
// and answer the challenge. An empty targetName opens a discovery session. True means the target
// granted the full feature phase; the outcome of mutual CHAP is reported separately in
// targetChapVerified.
bool Initiator::login(const std::string& targetName, const KeyList& extraOperationalKeys)
{
    const bool chap = !m_chapSecret.empty();
    const bool mutual = !m_chapPeerSecret.empty();
    LoginRequest r;
    r.itt = nextItt++;
    r.tsih = tsih;
    r.csg = 0;
    r.nsg = 1;
    // With CHAP the first request must not ask to leave the security stage, because authentication
    // has yet to happen there.
    r.transit = !chap;
    r.keys = {{"InitiatorName", initiatorName}, {"SessionType", targetName.empty() ? "Discovery" : "Normal"}};
    if (!targetName.empty())
        r.keys.emplace_back("TargetName", targetName);
    r.keys.emplace_back("AuthMethod", chap ? "CHAP" : "None");
    std::vector<uint8_t> myChallenge;
    uint8_t myId = 0x5a;
    int chapStep = chap ? 1 : 0;   // 1: sent AuthMethod, 2: sent CHAP_A, 3: sent response
    bool firstOperational = true;

    for (int round = 0; round < 20; ++round) {
        Pdu rsp;
        if (!exchange(r, rsp))
            return false;
        const bool transit = (rsp.flags() & 0x80) != 0;
        const uint8_t csg = (rsp.flags() >> 2) & 3, nsg = rsp.flags() & 3;
        if (transit && nsg == 3) {
            tsih = rsp.tsih();
            // Covers a target that goes from security straight to full feature. The hasKey() test
            // keeps a normal final response, which has no CHAP_R, from overwriting the result
            // found earlier.
            if (mutual && rsp.hasKey("CHAP_R")) {
                targetChapName = rsp.key("CHAP_N");
                std::vector<uint8_t> got = decodeValue(rsp.key("CHAP_R"));
                targetChapVerified = got == chapResponse(myId, m_chapPeerSecret, myChallenge);
            }
            return true;
        }
        LoginRequest next;
        // All rounds of one login share the same task tag and TSIH.
        next.itt = r.itt;
        next.tsih = r.tsih;
        // The target is still in the security stage, so chapStep picks what to send next.
        if (csg == 0 && !transit) {
            next.csg = 0;
            next.nsg = 1;
            if (chapStep == 1) {
                next.transit = false;
                // Algorithm 5 is MD5, the one chapResponse() computes.
                next.keys = {{"CHAP_A", "5"}};
                chapStep = 2;
            } else if (chapStep == 2) {
                std::string idText = rsp.key("CHAP_I");
                std::vector<uint8_t> challenge = decodeValue(rsp.key("CHAP_C"));
                if (idText.empty() || challenge.empty()) {
                    m_error = "no CHAP challenge";
                    return false;
                }
                std::vector<uint8_t> digest = chapResponse(uint8_t(std::stoi(idText)), m_chapSecret, challenge);
                next.transit = true;
                next.keys = {{"CHAP_N", m_chapName},
                             {"CHAP_R", m_chapBase64 ? encodeBase64(digest.data(), 16) : encodeHex(digest.data(), 16)}};
                if (mutual) {
                    myChallenge.assign(16, 0);
                    // A fixed pattern (11, 48, 85 and so on, wrapping at 256) makes every run send
                    // the same challenge. It is kept in myChallenge because the target's answer
                    // arrives in a later round.
                    for (size_t i = 0; i < myChallenge.size(); ++i)
                        myChallenge[i] = uint8_t(i * 37 + 11);
                    next.keys.emplace_back("CHAP_I", std::to_string(myId));
                    next.keys.emplace_back("CHAP_C", encodeHex(myChallenge.data(), myChallenge.size()));
                }
                chapStep = 3;
            } else {
                next.transit = true;
            }
        } else {
            // Stage 0 here means the target agreed to leave security, so this response carries its
            // answer to our challenge. A missing CHAP_R decodes to no bytes and cannot equal the
            // 16-byte digest.
            if (csg == 0 && mutual) {
                targetChapName = rsp.key("CHAP_N");
                targetChapVerified = decodeValue(rsp.key("CHAP_R")) == chapResponse(myId, m_chapPeerSecret, myChallenge);
            }
            next.csg = 1;
            next.nsg = 3;
            next.transit = true;
            // Our operational keys go out once, in the first request of that stage. The 8192
            // default comes first so that extraOperationalKeys can replace it.
            if (firstOperational && (transit || csg == 1)) {
                next.keys = {{"MaxRecvDataSegmentLength", "8192"}};
                for (const auto& kv : extraOperationalKeys)
                    setKey(next.keys, kv.first, kv.second);
                firstOperational = false;
            }
            if (csg == 1) {
                // Answer every key the target offered with the value it offered.
                for (const auto& kv : rsp.keys()) {
                    bool ours = false;
                    // r still holds the request this response answers. A key found there is the
                    // target's reply to our offer, not a new offer, and echoing it would negotiate
                    // it again.
                    for (const auto& sent : r.keys)
                        ours = ours || sent.first == kv.first;
                    if (!ours && !declarative(kv.first))
                        setKey(next.keys, kv.first, kv.second);
                }
            }
        }
        r = next;
    }
    m_error = "too many login rounds";
    return false;
}

// Leaves the socket open, so a test can follow with waitClosed(). The result is true only when the
// response code in byte 2 is 0.
bool Initiator::logout()
{
    uint32_t itt = nextItt++;
    if (!sendPdu(buildLogout(itt, cmdSn, expStatSn))) {
        m_error = "send failed";
        return false;
    }
    Pdu rsp;
    // Other PDUs may arrive ahead of the Logout Response; up to eight are read, and those that do
    // not match are dropped.
    for (int i = 0; i < 8; ++i) {
        if (!recvPdu(rsp)) {
            m_error = "no Logout Response";
            return false;
        }
        if (rsp.opcode() == 0x26)
            break;
    }
    m_last = rsp;
    if (rsp.opcode() != 0x26) {
        m_error = "no Logout Response";
        return false;
    }
    expStatSn = rsp.statSn() + 1;
    return rsp.bhs[2] == 0;
}

// Needs a logged-in connection. An empty result can mean a failed exchange as well as no targets.
// Names keep the order, and any repeats, of the response.
std::vector<std::string> Initiator::sendTargets(const std::string& value)
{
    std::vector<std::string> names;
    uint32_t itt = nextItt++;
    if (!sendPdu(buildText(itt, cmdSn, expStatSn, {{"SendTargets", value}})))
        return names;
    Pdu rsp;
    if (!recvPdu(rsp) || rsp.opcode() != 0x24)
        return names;
    m_last = rsp;
    expStatSn = rsp.statSn() + 1;
    for (const auto& kv : rsp.keys())
        if (kv.first == "TargetName")
            names.push_back(kv.second);
    return names;
}

} // namespace vantrell::test
