// Login keys (RFC 3720 chapters 5 and 12): the fixed table of key definitions, one negotiable key, and
// the key list of one login exchange with parsing, negotiation, fix-ups and response building.
//
// A key list belongs to one login of one connection and is used by one thread at a time (the login task's
// holder); it holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "list.h"
#include "text.h"

// Flags word of a key definition and of a key.
enum : uint32_t {
    // Range classes of numeric keys (bits 0-7).
    KEY_RANGE_1_65535 = 0x01,
    KEY_RANGE_0_65535 = 0x02,
    KEY_RANGE_512_16777215 = 0x04,
    KEY_RANGE_0_2 = 0x08,
    KEY_RANGE_0_3600 = 0x10,
    KEY_RANGE_0_255 = 0x20,
    KEY_RANGE_MASK = 0xff,

    KEY_TYPE_RANGE = 0x100,
    KEY_TYPE_MAX = 0x200,
    KEY_TYPE_MIN = 0x400,
    KEY_TYPE_OR = 0x800,
    KEY_TYPE_AND = 0x1000,
    KEY_TYPE_LIST = 0x2000,
    KEY_TYPE_STRING = 0x4000,
    KEY_TYPE_NUMERIC = 0x8000,

    KEY_USAGE_SECURITY = 0x100000,
    KEY_USAGE_OPERATIONAL = 0x200000,
    KEY_USAGE_FULL_FEATURE = 0x400000,
    KEY_USAGE_ALL = 0x700000,
    KEY_USAGE_LEADING_ONLY = 0x800000,
    KEY_DECLARATIVE = 0x1000000,
    KEY_USAGE_BY_INITIATOR = 0x2000000,
    KEY_USAGE_BY_TARGET = 0x4000000,
    KEY_USAGE_BY_BOTH = 0x6000000,
    KEY_SCOPE_CONNECTION = 0x8000000,
    KEY_SCOPE_SESSION = 0x10000000,
    KEY_FIXED = 0x20000000,
};

// Exchange state of a key: the step in bits 0-2 and the answer flags.
enum : uint32_t {
    KEY_STATE_IDLE = 0,
    KEY_STATE_OFFER = 1,        // the target will send its value first
    KEY_STATE_ANSWER = 2,       // an answer is to be sent
    KEY_STATE_OFFERED = 3,      // sent, waiting for the initiator's answer
    KEY_STATE_DONE = 4,         // settled
    KEY_STATE_STEP_MASK = 0x7,
    KEY_ANSWER_IRRELEVANT = 0x10,
    KEY_ANSWER_NOT_UNDERSTOOD = 0x20,
    KEY_ANSWER_REJECT = 0x40,
    KEY_VALUE_NONE = 0x80,      // a list key settled on "None"
    KEY_ANSWER_MASK = 0x70,
};

// Result codes of the key machinery: 0 or the system's invalid-parameter code.
constexpr uint32_t KEY_RESULT_OK = 0;
constexpr uint32_t KEY_RESULT_INVALID = 87;

// Size of the response text buffer of a Login or Text response.
constexpr uint32_t ISCSI_KEY_TEXT_SIZE = 8192;
// Longest value and name a received key may have.
constexpr uint32_t ISCSI_KEY_MAX_VALUE = 8128;
constexpr uint32_t ISCSI_KEY_MAX_NAME = 63;

struct iScsiKeyDef {
    const char* name;
    uint32_t flags;
    uint32_t numDefault;
    const char* strDefault;     // or null
    const char* allowed;        // comma-separated, or null
    uint32_t state;             // initial exchange state (0 in every record)
};

// The fixed table in table order (37 records); its size is std::size of the array.
extern const iScsiKeyDef g_iScsiKeyDefs[];
extern const size_t g_iScsiKeyDefCount;

// The answer words, in this order.
extern const char* const g_iScsiAnswerWords[6];   // "Yes", "No", "None", "Reject", "Irrelevant", "NotUnderstood"

class iScsiKey : public ListItem {
public:
    explicit iScsiKey(const iScsiKeyDef& def);
    // An unknown key received from the initiator: flags KEY_USAGE_ALL only, answered "NotUnderstood".
    iScsiKey(const char* name, const char* value);
    iScsiKey(const iScsiKey& other);            // copies all seven fields, not the links
    iScsiKey& operator=(const iScsiKey& other); // the same; links unchanged
    ~iScsiKey() override = default;

    // IDLE without answer or value flags -> OFFER; any other key is left alone.
    void markForSending();
    // Whether the value lies in the key's range class.
    bool checkRange(uint32_t value) const;
    // Fits low and high into the range class; true when high is still at least low.
    bool getRange(uint32_t& low, uint32_t& high) const;

    bool isNumeric() const { return (m_flags & (KEY_TYPE_RANGE | KEY_TYPE_MAX | KEY_TYPE_MIN | KEY_TYPE_NUMERIC)) != 0; }
    bool isBoolean() const { return (m_flags & (KEY_TYPE_OR | KEY_TYPE_AND)) != 0; }
    uint32_t step() const { return m_state & KEY_STATE_STEP_MASK; }
    void setStep(uint32_t step) { m_state = (m_state & ~KEY_STATE_STEP_MASK) | step; }
    // Whether the key's values may go to a log line (CHAP challenges and responses never do).
    bool loggable() const;

    String m_name;
    uint32_t m_flags = 0;
    uint32_t m_value = 0;       // numeric value (1/0 for Yes/No)
    String m_string;            // string value; for list keys the chosen value
    String m_allowed;
    uint32_t m_state = KEY_STATE_IDLE;
    String m_received;          // last received value
};

class iScsiParams : public List {
public:
    iScsiParams() = default;
    ~iScsiParams() override = default;

    // A new list with one key per table record whose scope shares a bit with the mask, in table order.
    static iScsiParams* allocateDefault(uint32_t scopeMask);

    // First key of this name (exact) that is not declarative or has a sender bit of the mask.
    iScsiKey* findKey(const char* name, uint32_t senderMask);

    // Parses one received data segment and negotiates every key in it; 0 or 87. The filter holds the
    // stage bit of the request's CSG, KEY_USAGE_LEADING_ONLY for a TSIH of 0 and the receiver's sender
    // bit (always KEY_USAGE_BY_TARGET for this service).
    uint32_t updateFromString(const char* text, uint32_t length, uint32_t filter);
    // Negotiates one key with a received value; 0 or 87.
    uint32_t negotiate(iScsiKey* key, const char* value);
    // Adjusts dependent keys (markers, burst lengths, discovery MaxConnections).
    void applyFixups();
    // Writes the due keys as NUL-terminated name=value entries; the number of bytes written or -1 when
    // they do not fit (the login treats -1 as a failure). complete is false when an offered key waits.
    int createKeys(char* buffer, uint32_t size, uint32_t filter, bool* complete);

    // The largest MaxBurstLength and FirstBurstLength the target accepts (the device's maximum
    // transfer length); applied by every applyFixups. 0 means no limit beyond the range class.
    void setBurstLimit(uint32_t limit) { m_burstLimit = limit; }
    uint32_t burstLimit() const { return m_burstLimit; }

    // The stage filter bit of a CSG value (0, 1, 3; 2 has none).
    static uint32_t stageFilter(uint32_t csg);

private:
    uint32_t m_burstLimit = 0;
};
