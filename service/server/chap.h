// CHAP permissions and the binary value forms that carry challenges and responses (RFC 3720 5.1,
// RFC 1994). No secret, challenge or response value is ever written to a log line or a reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "list.h"
#include "text.h"

// Security-stage steps of a login task (iScsiTask::m_authState).
enum : uint32_t {
    AUTH_SELECT = 0,
    AUTH_CHALLENGE = 1,
    AUTH_CHECK = 2,
    AUTH_REFUSED = 3,
    AUTH_DONE = 4,
};

constexpr size_t CHAP_CHALLENGE_SIZE = 32;
constexpr size_t CHAP_DIGEST_SIZE = 16;

// One `allow` command's permission, held in the server's permission list (under the server lock).
class ChapEntry : public ListItem {
public:
    ChapEntry(const char* device, const char* chapPeerName, const char* chapPeerSecret,
              const char* chapLocalName, const char* chapLocalSecret);
    ~ChapEntry() override;          // clears the secrets before freeing them

    // Whether the permission applies to a login whose target device has this name (empty: discovery).
    bool appliesTo(const char* deviceName) const;
    // Whether an initiator's CHAP_N passes the name test.
    bool acceptsName(const char* chapName) const;
    // Appends Id, device, chapLocalName, chapPeerName (non-empty ones) and the "[0x%x] allow ..." text;
    // never a secret.
    void describe(List& result, String& message) const;

    uint32_t id() const { return m_id; }

    String device;
    String chapPeerName;
    String chapPeerSecret;
    String chapLocalName;
    String chapLocalSecret;

private:
    uint32_t m_id;                  // unique among live permissions
};

bool isHexValue(const char* value);
bool isBase64Value(const char* value);
// Number of bytes written, or -1 for a value that is neither form.
int decodeBinary(const char* value, uint8_t* buffer, size_t capacity);
int decodeHexValue(const char* value, uint8_t* buffer, size_t capacity);
int decodeBase64Value(const char* value, uint8_t* buffer, size_t capacity);
// "0b" and the base64 form with "=" padding.
String encodeBinary(const uint8_t* bytes, size_t length);
String encodeBase64Value(const uint8_t* bytes, size_t length);
// Compares two byte strings in time independent of where they differ.
bool constantTimeEquals(const uint8_t* a, const uint8_t* b, size_t length);
// CHAP response: MD5 over the identifier byte, the secret and the challenge.
void chapDigest(uint8_t identifier, const char* secret, size_t secretLength, const uint8_t* challenge,
                size_t challengeLength, uint8_t digest[CHAP_DIGEST_SIZE]);
