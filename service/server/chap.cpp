// CHAP permissions, binary value forms, and the security stage of a login (RFC 1994, RFC 3720 5.1 and
// 11.1.4). No secret, challenge or response value is written to a log line or a reply.
#include "chap.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "device.h"
#include "keys.h"
#include "login.h"
#include "loginpriv.h"
#include "platform/md5.h"
#include "platform/random.h"
#include "server.h"
#include "session.h"
#include "target.h"
#include "device.h"
#include "task.h"

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a base64 character or -1. The padding sign '=' also gives -1, so
// callers must handle it before they call.
int base64Digit(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the zeros through a volatile pointer, because a plain memset on a buffer that is about to
// go out of use may be dropped as a dead store.
void secureClear(void* p, size_t n)
{
    volatile auto* b = static_cast<volatile uint8_t*>(p);
    while (n--)
        *b++ = 0;
}

// Overwrites the characters in place before emptying the string, since clearing alone need not
// wipe the memory. An empty string has nothing to overwrite.
void clearString(String& s)
{
    if (s.length() > 0)
        secureClear(const_cast<char*>(s.text()), size_t(s.length()));
    s.clear();
}

} // namespace

// ---- ChapEntry ----

ChapEntry::ChapEntry(const char* deviceName, const char* peerName, const char* peerSecret, const char* localName,
                     const char* localSecret)
    : device(deviceName), chapPeerName(peerName), chapPeerSecret(peerSecret), chapLocalName(localName),
      chapLocalSecret(localSecret), m_id(nextObjectId())
{
}

ChapEntry::~ChapEntry()
{
    clearString(chapPeerSecret);
    clearString(chapLocalSecret);
}

// An empty device in the permission matches whatever device is asked for. A null name counts as
// empty, so a permission that names a device does not match a discovery session, whose device name
// is empty.
bool ChapEntry::appliesTo(const char* deviceName) const
{
    return device.length() == 0 || strcasecmp(device.text(), deviceName ? deviceName : "") == 0;
}

// The initiator's CHAP_N is compared with chapLocalName, not chapPeerName, ignoring case. An empty
// chapLocalName accepts whatever name arrives.
bool ChapEntry::acceptsName(const char* chapName) const
{
    return chapLocalName.length() == 0 || strcasecmp(chapLocalName.text(), chapName ? chapName : "") == 0;
}

void ChapEntry::describe(List& result, String& message) const
{
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", m_id);
    appendPair(result, "Id", id);
    if (device.length())
        appendPair(result, "device", device.text());
    if (chapLocalName.length())
        appendPair(result, "chapLocalName", chapLocalName.text());
    if (chapPeerName.length())
        appendPair(result, "chapPeerName", chapPeerName.text());

    String text;
    char head[32];
    std::snprintf(head, sizeof head, "[0x%x] allow", m_id);
    text.assignText(head);
    // Unlike the result pairs above, the text shows the three options even when they are empty,
    // for example [0x5] allow -device "" -chapLocalName "bob" -chapPeerName "".
    const struct { const char* option; const String* value; } options[] = {
        {" -device \"", &device}, {" -chapLocalName \"", &chapLocalName}, {" -chapPeerName \"", &chapPeerName}};
    for (const auto& o : options) {
        text.append(String(o.option));
        text.append(*o.value);
        text.append(String("\""));
    }
    message.append(text);
}

// ---- binary values ----

bool isHexValue(const char* value)
{
    // The tests run left to right and stop at the first failure, so a short string is not read
    // past its terminator. A bare "0x" without digits is refused.
    if (!value || value[0] != '0' || (value[1] != 'x' && value[1] != 'X') || value[2] == '\0')
        return false;
    for (const char* p = value + 2; *p; ++p)
        if (hexDigit(*p) < 0)
            return false;
    return true;
}

bool isBase64Value(const char* value)
{
    if (!value || value[0] != '0' || (value[1] != 'b' && value[1] != 'B'))
        return false;
    size_t length = std::strlen(value);
    // Two prefix characters and at least one full group of four are required: "0bTWFu" has length
    // 6 and passes, while "0bTWF" is too short.
    if (length < 6 || (length - 2) % 4 != 0)
        return false;
    // In "0bTQ==" the first '=' stands at index 4, which is length - 2, and the last character is
    // '=' too, so it passes. "0bTQ=A" fails at the same index.
    for (size_t i = 2; i < length; ++i) {
        char c = value[i];
        if (c == '=') {
            // Only as the last character or the last two.
            if (i < length - 2 || (i == length - 2 && value[length - 1] != '='))
                return false;
        } else if (base64Digit(c) < 0)
            return false;
    }
    return true;
}

// Expects a value that isHexValue has accepted, as the digits are not checked again. Writing stops
// at capacity, and the rest of a longer value is dropped.
int decodeHexValue(const char* value, uint8_t* buffer, size_t capacity)
{
    const char* p = value + 2;
    size_t digits = std::strlen(p);
    size_t written = 0;
    // With an odd number of digits the first one makes a byte of its own, as if a zero stood
    // before it: "0x123" gives 01 23.
    if (digits % 2 == 1 && written < capacity) {
        buffer[written++] = uint8_t(hexDigit(*p++));
        --digits;
    }
    while (digits >= 2 && written < capacity) {
        buffer[written++] = uint8_t(hexDigit(p[0]) << 4 | hexDigit(p[1]));
        p += 2;
        digits -= 2;
    }
    return int(written);
}

// Expects a value that isBase64Value has accepted. Three bytes are stored per group even when it
// is padded, so the buffer needs room for the padding zeros, while the returned count leaves them
// out.
int decodeBase64Value(const char* value, uint8_t* buffer, size_t capacity)
{
    const char* p = value + 2;
    size_t length = std::strlen(p);
    size_t written = 0;
    int result = 0;
    for (size_t g = 0; g + 4 <= length && capacity - written >= 3; g += 4) {
        int d[4];
        int pads = 0;
        for (int i = 0; i < 4; ++i) {
            if (p[g + i] == '=') {
                d[i] = 0;
                ++pads;
            } else
                d[i] = base64Digit(p[g + i]);
        }
        // For "0bTQ==" the digits are 19, 16, 0 and 0, which makes bits 0x4D0000. The bytes 4D 00
        // 00 are stored, and with two pads the result grows by 1.
        uint32_t bits = uint32_t(d[0]) << 18 | uint32_t(d[1]) << 12 | uint32_t(d[2]) << 6 | uint32_t(d[3]);
        buffer[written] = uint8_t(bits >> 16);
        buffer[written + 1] = uint8_t(bits >> 8);
        buffer[written + 2] = uint8_t(bits);
        written += 3;
        result += 3 - pads;
    }
    return result;
}

// The two prefixes differ, so a value fits at most one form. A null value fits neither and ends in
// -1.
int decodeBinary(const char* value, uint8_t* buffer, size_t capacity)
{
    if (isBase64Value(value))
        return decodeBase64Value(value, buffer, capacity);
    if (isHexValue(value))
        return decodeHexValue(value, buffer, capacity);
    // The value itself may be a CHAP response or challenge: it is not written to the log.
    loginLog(LCH_TASK, LLEVEL_ALWAYS, "decodeBinary: invalid binary value.");
    return -1;
}

String encodeBase64Value(const uint8_t* bytes, size_t length)
{
    // Rounds up to whole groups of three bytes: 16 bytes give 18 / 3 * 4 = 24 characters, and 32
    // bytes give 44. Zero bytes give an empty string.
    size_t outLength = (length + 2) / 3 * 4;
    char* out = new char[outLength + 1];
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t b = uint32_t(bytes[i]) << 16;
        if (i + 1 < length) b |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < length) b |= bytes[i + 2];
        out[o++] = kBase64[(b >> 18) & 63];
        out[o++] = kBase64[(b >> 12) & 63];
        // A group short of bytes gets '=' for the positions it cannot fill: one leftover byte
        // yields two digits and "==", two yield three digits and "=".
        out[o++] = i + 1 < length ? kBase64[(b >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? kBase64[b & 63] : '=';
    }
    out[o] = '\0';
    String s(out);
    delete[] out;
    return s;
}

String encodeBinary(const uint8_t* bytes, size_t length)
{
    String s("0b");
    s.append(encodeBase64Value(bytes, length));
    return s;
}

bool constantTimeEquals(const uint8_t* a, const uint8_t* b, size_t length)
{
    // Differences are gathered with OR and the loop has no early exit, so the running time depends
    // on the length alone.
    uint8_t diff = 0;
    for (size_t i = 0; i < length; ++i)
        diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// Serves both directions of the login: handleAuth uses it to check the initiator's response and to
// make the target's own. Both ends must hash the three parts in this same order.
void chapDigest(uint8_t identifier, const char* secret, size_t secretLength, const uint8_t* challenge,
                size_t challengeLength, uint8_t digest[CHAP_DIGEST_SIZE])
{
    Md5 md5;
    md5.update(&identifier, 1);
    md5.update(secret, secretLength);
    md5.update(challenge, challengeLength);
    md5.final(digest);
}

// ---- the security stage ----

namespace {

// The name of the device of the session's target; empty for a discovery session.
const char* loginDeviceName(iScsiSession* session)
{
    if (session && session->m_target && session->m_target->device())
        return session->m_target->device()->name().text();
    return "";
}

} // namespace

// Runs one step of the security stage per call, chosen by m_authState: select the method, offer a
// challenge, check the response. The outcome is left in the task: keys to answer with are set to
// KEY_STATE_OFFER, a failure sets m_statusClass and m_statusDetail, and success sets AUTH_DONE.
void iScsiTask::handleAuth()
{
    // Sets the status alone. A case that also ends in AUTH_REFUSED sets m_authState itself.
    auto refuse = [this](uint8_t detail) {
        m_statusClass = LOGIN_CLASS_INITIATOR_ERROR;
        m_statusDetail = detail;
    };
    iScsiParams* params = m_params;
    if (!params)
        return;

    switch (m_authState) {
    case AUTH_SELECT: {
        // Until AuthMethod has reached the answer or done step nothing is decided, and the state
        // stays AUTH_SELECT for a later call.
        iScsiKey* method = params->findKey("AuthMethod", KEY_USAGE_BY_BOTH);
        if (!method || (method->step() != KEY_STATE_ANSWER && method->step() != KEY_STATE_DONE))
            return;
        const bool none = (method->m_state & KEY_VALUE_NONE) != 0;
        if (method->m_state & KEY_ANSWER_REJECT) {
            loginTaskLog(*this, LLEVEL_ALWAYS, "*ERROR* Rejected offered authentication method.");
        } else if (m_noSecrets) {
            // Without defined secrets there is nothing to check a CHAP response against, so the
            // method None is accepted here and CHAP is refused.
            if (none) {
                loginTaskLog(*this, 0, "Anonimous connection allowed.");
                m_authState = AUTH_DONE;
                return;
            }
            loginTaskLog(*this, LLEVEL_ALWAYS, "*ERROR* Authentication failed. No initiator secrets defined.");
        } else if (none) {
            // Where secrets are defined, None is still enough for a discovery session; a session
            // of another type must use CHAP.
            iScsiKey* type = params->findKey("SessionType", KEY_USAGE_BY_BOTH);
            if (type && type->m_string.equalsText("Discovery")) {
                loginTaskLog(*this, 0, "Anonimous discovery session allowed.");
                m_authState = AUTH_DONE;
                return;
            }
            loginTaskLog(*this, LLEVEL_ALWAYS, "*ERROR* Authentication required.");
        } else if (method->m_string.equalsText("CHAP")) {
            loginTaskLog(*this, 0, "CHAP authentication selected.");
            // The challenge is not made in this call; the next call enters AUTH_CHALLENGE.
            m_authState = AUTH_CHALLENGE;
            return;
        } else {
            loginTaskLog(*this, LLEVEL_ALWAYS, "*ERROR* CHAP authentication required.");
        }
        // The failing branches meet here, since the accepting ones have already returned.
        m_authState = AUTH_REFUSED;
        refuse(LOGIN_DETAIL_AUTH_FAILURE);
        return;
    }

    case AUTH_CHALLENGE: {
        RandomSource* source = createRandomSource();
        bool ok = source && source->generate(m_challenge, sizeof m_challenge);
        delete source;
        if (!ok) {
            // A stale or zero challenge would let a recorded response pass: refuse the login instead.
            secureClear(m_challenge, sizeof m_challenge);
            loginTaskLog(*this, LLEVEL_ALWAYS, "*ERROR* Authentication failed. No random challenge available.");
            m_authState = AUTH_REFUSED;
            // The fault lies on this side, so the status is a target error instead of the
            // initiator error that refuse would set.
            m_statusClass = LOGIN_CLASS_TARGET_ERROR;
            m_statusDetail = LOGIN_DETAIL_TARGET_ERROR;
            return;
        }
        iScsiKey* id = params->findKey("CHAP_I", KEY_USAGE_BY_TARGET);
        iScsiKey* challenge = params->findKey("CHAP_C", KEY_USAGE_BY_TARGET);
        if (!id || !challenge)
            return;
        // AUTH_CHECK recomputes the identifier as m_loginRounds & 0xff, so the counter must have
        // gone up by exactly one by then. An offer made at 2 carries 3 and is checked at 3; one
        // made at 255 carries 0 and is checked at 256, which masks to 0.
        id->m_value = (m_loginRounds + 1) & 0xff;
        id->m_state = KEY_STATE_OFFER;
        challenge->m_string = encodeBinary(m_challenge, sizeof m_challenge);
        challenge->m_state = KEY_STATE_OFFER;
        m_authState = AUTH_CHECK;
        return;
    }

    case AUTH_CHECK: {
        iScsiKey* response = params->findKey("CHAP_R", KEY_USAGE_BY_INITIATOR);
        iScsiKey* name = params->findKey("CHAP_N", KEY_USAGE_BY_INITIATOR);
        if (!response || !name || response->m_state != KEY_STATE_DONE) {
            loginTaskLog(*this, LLEVEL_ALWAYS,
                         "*ERROR* Authentication failed. Initiator didn't return 'CHAP_N' or 'CHAP_R'.");
            refuse(LOGIN_DETAIL_AUTH_FAILURE);
            return;
        }
        const uint8_t identifier = uint8_t(m_loginRounds & 0xff);
        bool nameMatched = false;
        // Outside the lock this pointer may be tested for null but not followed, because
        // iScsiServer::remove can delete the entry once the lock is free. What is needed later is
        // copied into peerName and peerSecret while the lock is held.
        ChapEntry* granted = nullptr;
        String peerName;
        String peerSecret;
        iScsiServer* server = m_session->server();
        {
            LockGuard guard(server->lock());
            const char* deviceName = loginDeviceName(m_session);
            List& permissions = server->permissions();
            // The list is a ring whose head is the list object itself, so the walk ends on coming
            // back to it, and an empty list ends at once.
            for (ListItem* item = permissions.m_next; item != &permissions; item = item->m_next) {
                auto* entry = static_cast<ChapEntry*>(item);
                if (!entry->appliesTo(deviceName) || !entry->acceptsName(name->m_string.text()))
                    continue;
                // Remembers that some permission passed both the device and the name test, which
                // later separates a wrong response from an unknown name.
                nameMatched = true;
                uint8_t digest[CHAP_DIGEST_SIZE];
                uint8_t received[CHAP_CHALLENGE_SIZE];
                chapDigest(identifier, entry->chapLocalSecret.text(), size_t(entry->chapLocalSecret.length()),
                           m_challenge, sizeof m_challenge, digest);
                // The buffer is twice the digest size for two reasons. Base64 of 16 bytes has six
                // groups and stores 18 bytes, so a 16-byte buffer would stop after 15. An overlong
                // response also decodes to a count other than 16 and fails, instead of being cut
                // to fit.
                int n = decodeBinary(response->m_string.text(), received, sizeof received);
                bool correct = n == int(CHAP_DIGEST_SIZE) && constantTimeEquals(digest, received, CHAP_DIGEST_SIZE);
                secureClear(digest, sizeof digest);
                secureClear(received, sizeof received);
                // A wrong response goes on to the next permission, so several may accept the same
                // name with different secrets. The first one that matches is taken.
                if (correct) {
                    granted = entry;
                    peerName = entry->chapPeerName;
                    peerSecret = entry->chapPeerSecret;
                    if (peerName.length() == 0) {
                        // A discovery session has no target name: fall back to the permission's
                        // configured name, then to the host name, never to nothing.
                        if (m_session->m_target)
                            peerName = m_session->m_target->name();
                        else if (entry->chapLocalName.length())
                            peerName = entry->chapLocalName;
                        else
                            peerName = server->hostName();
                    }
                    break;
                }
            }
        }
        // The wipe has to wait until the loop is over, because the digest for each permission
        // tried is built from the same challenge. The response is held in two strings, and both
        // are cleared.
        secureClear(m_challenge, sizeof m_challenge);
        clearString(response->m_string);
        clearString(response->m_received);

        if (!granted) {
            clearString(peerSecret);
            // A name without a matching permission is reported as an authorization failure, a
            // known name with a bad response as an authentication failure.
            if (!nameMatched) {
                loginTaskLog(*this, LLEVEL_ALWAYS, "*ERROR* Authentication failed. Name '%.100s' not found in allowed names list.",
                             name->m_string.text());
                refuse(LOGIN_DETAIL_AUTHORIZATION_FAILURE);
            } else {
                loginTaskLog(*this, LLEVEL_ALWAYS, "*ERROR* Authentication failed. Wrong response returned.");
                refuse(LOGIN_DETAIL_AUTH_FAILURE);
            }
            return;
        }

        iScsiKey* peerId = params->findKey("CHAP_I", KEY_USAGE_BY_INITIATOR);
        iScsiKey* peerChallenge = params->findKey("CHAP_C", KEY_USAGE_BY_INITIATOR);
        // State 0 in either key means that no challenge for the target is at hand. The initiator
        // has already proved itself, so the login finishes with one-way authentication.
        if (!peerId || !peerChallenge || peerId->m_state == 0 || peerChallenge->m_state == 0) {
            clearString(peerSecret);
            m_authState = AUTH_DONE;
            return;
        }
        if (peerId->m_state != KEY_STATE_DONE || peerChallenge->m_state != KEY_STATE_DONE) {
            clearString(peerSecret);
            loginTaskLog(*this, LLEVEL_ALWAYS,
                         "*ERROR* Authentication failed. Initiator didn't send 'CHAP_I' and 'CHAP_C' correctly.");
            refuse(LOGIN_DETAIL_AUTH_FAILURE);
            return;
        }
        // The initiator asked the target to prove itself, but the permission holds no peer secret.
        // The login is refused instead of answering with a digest over an empty secret.
        if (peerSecret.length() == 0) {
            loginTaskLog(*this, LLEVEL_ALWAYS, "*ERROR* Authentication failed. Initiator secret is not found.");
            refuse(LOGIN_DETAIL_AUTH_FAILURE);
            return;
        }
        uint8_t* decoded = new uint8_t[4096];
        int n = decodeBinary(peerChallenge->m_string.text(), decoded, 4096);
        // An undecodable challenge is malformed input rather than a failed proof, hence the
        // different status detail.
        if (n < 0) {
            delete[] decoded;
            clearString(peerSecret);
            loginTaskLog(*this, LLEVEL_ALWAYS, "*ERROR* Authentication failed. Cannot decode 'CHAP_C' correctly.");
            refuse(LOGIN_DETAIL_INVALID_DURING_LOGIN);
            return;
        }
        uint8_t digest[CHAP_DIGEST_SIZE];
        // The roles are now reversed: the identifier and challenge come from the initiator, and
        // the secret is chapPeerSecret, not the chapLocalSecret used for the check above.
        chapDigest(uint8_t(peerId->m_value & 0xff), peerSecret.text(), size_t(peerSecret.length()), decoded,
                   size_t(n), digest);
        secureClear(decoded, 4096);
        delete[] decoded;
        clearString(peerSecret);
        iScsiKey* targetName = params->findKey("CHAP_N", KEY_USAGE_BY_TARGET);
        iScsiKey* targetResponse = params->findKey("CHAP_R", KEY_USAGE_BY_TARGET);
        if (targetName && targetResponse) {
            // The name sent with the target's response is the one chosen under the lock: the
            // permission's chapPeerName or, if that is empty, its fallback.
            targetName->m_string = peerName;
            targetName->m_state = KEY_STATE_OFFER;
            targetResponse->m_string = encodeBinary(digest, sizeof digest);
            targetResponse->m_state = KEY_STATE_OFFER;
        }
        secureClear(digest, sizeof digest);
        m_authState = AUTH_DONE;
        return;
    }

    default:
        // AUTH_REFUSED and AUTH_DONE are end states; further calls change nothing.
        return;
    }
}
