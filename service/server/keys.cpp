// Key table, parsing, negotiation, fix-ups and response text of login keys (RFC 3720 chapters 5, 12).
#include "keys.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "loginpriv.h"

namespace {

// Short forms for the table below. A row combines a value type, a range class where the type needs
// one, the stages in which the key may appear, the sides that may send it, and its scope.
constexpr uint32_t S = KEY_USAGE_SECURITY;
constexpr uint32_t O = KEY_USAGE_OPERATIONAL;
constexpr uint32_t F = KEY_USAGE_FULL_FEATURE;
constexpr uint32_t LEAD = KEY_USAGE_LEADING_ONLY;
constexpr uint32_t DECL = KEY_DECLARATIVE;
constexpr uint32_t I = KEY_USAGE_BY_INITIATOR;
constexpr uint32_t T = KEY_USAGE_BY_TARGET;
constexpr uint32_t IT = KEY_USAGE_BY_BOTH;
constexpr uint32_t CONN = KEY_SCOPE_CONNECTION;
constexpr uint32_t SESS = KEY_SCOPE_SESSION;
constexpr uint32_t FIX = KEY_FIXED;
constexpr uint32_t NUM_MIN = KEY_TYPE_NUMERIC | KEY_TYPE_MIN;
constexpr uint32_t NUM_MAX = KEY_TYPE_NUMERIC | KEY_TYPE_MAX;
constexpr uint32_t NUM = KEY_TYPE_NUMERIC;
constexpr uint32_t LIST = KEY_TYPE_LIST;
constexpr uint32_t STR = KEY_TYPE_STRING;
constexpr uint32_t AND = KEY_TYPE_AND;
constexpr uint32_t OR = KEY_TYPE_OR;
constexpr uint32_t RANGE = KEY_TYPE_RANGE;

} // namespace

// The columns after the flags are the numeric default, the text default, the list of allowed
// values and the initial state. A declarative key that both sides send with independent values,
// such as MaxRecvDataSegmentLength or CHAP_N, has one row per sender, and findKey tells them apart
// by the sender bits. A numeric row needs a range class, because checkRange refuses every value
// without one.
const iScsiKeyDef g_iScsiKeyDefs[] = {
    {"SessionType", LIST | S | O | LEAD | DECL | I | SESS, 0, "Normal", "Normal,Discovery", 0},
    {"ErrorRecoveryLevel", NUM_MIN | KEY_RANGE_0_2 | O | LEAD | IT | SESS | FIX, 0, nullptr, nullptr, 0},
    {"AuthMethod", LIST | S | IT | CONN, 0, "CHAP", "CHAP,None", 0},
    {"MaxConnections", NUM_MIN | KEY_RANGE_1_65535 | O | LEAD | IT | SESS, 1, nullptr, nullptr, 0},
    {"TargetName", STR | S | O | F | DECL | I | SESS, 0, nullptr, nullptr, 0},
    {"InitiatorName", STR | S | O | DECL | I | SESS, 0, nullptr, nullptr, 0},
    {"HeaderDigest", LIST | O | IT | CONN | FIX, 0, "None", "None", 0},
    {"DataDigest", LIST | O | IT | CONN | FIX, 0, "None", "None", 0},
    {"SendTargets", STR | F | I | SESS, 0, nullptr, nullptr, 0},
    {"TargetAlias", STR | S | O | F | DECL | T | SESS, 0, nullptr, nullptr, 0},
    {"InitiatorAlias", STR | S | O | F | DECL | I | SESS, 0, nullptr, nullptr, 0},
    {"TargetAddress", STR | S | O | F | DECL | T | SESS, 0, nullptr, nullptr, 0},
    {"OFMarker", AND | O | IT | CONN | FIX, 0, nullptr, nullptr, 0},
    {"IFMarker", AND | O | IT | CONN | FIX, 0, nullptr, nullptr, 0},
    {"OFMarkInt", RANGE | KEY_RANGE_1_65535 | O | IT | CONN | FIX, 2048, "2048~2048", "2048~2048", 0},
    {"IFMarkInt", RANGE | KEY_RANGE_1_65535 | O | IT | CONN | FIX, 2048, "2048~2048", "2048~2048", 0},
    {"InitialR2T", OR | O | LEAD | IT | SESS, 1, nullptr, nullptr, 0},
    {"ImmediateData", AND | O | LEAD | IT | SESS, 1, nullptr, nullptr, 0},
    {"MaxRecvDataSegmentLength", NUM | KEY_RANGE_512_16777215 | O | F | DECL | I | CONN, 8192, nullptr, nullptr, 0},
    {"MaxRecvDataSegmentLength", NUM | KEY_RANGE_512_16777215 | O | F | DECL | T | CONN, 65536, nullptr, nullptr, 0},
    {"MaxBurstLength", NUM_MIN | KEY_RANGE_512_16777215 | O | LEAD | IT | SESS, 262144, nullptr, nullptr, 0},
    {"FirstBurstLength", NUM_MIN | KEY_RANGE_512_16777215 | O | LEAD | IT | SESS, 65536, nullptr, nullptr, 0},
    {"DefaultTime2Wait", NUM_MAX | KEY_RANGE_0_3600 | O | LEAD | IT | SESS, 2, nullptr, nullptr, 0},
    {"DefaultTime2Retain", NUM_MIN | KEY_RANGE_0_3600 | O | LEAD | IT | SESS, 20, nullptr, nullptr, 0},
    {"MaxOutstandingR2T", NUM_MIN | KEY_RANGE_1_65535 | O | LEAD | IT | SESS | FIX, 1, nullptr, nullptr, 0},
    {"DataPDUInOrder", OR | O | LEAD | IT | SESS | FIX, 1, nullptr, nullptr, 0},
    {"DataSequenceInOrder", OR | O | LEAD | IT | SESS | FIX, 1, nullptr, nullptr, 0},
    {"TargetPortalGroupTag", NUM | KEY_RANGE_0_65535 | S | O | DECL | T | SESS, 0, nullptr, nullptr, 0},
    {"CHAP_A", LIST | S | IT | CONN, 0, "5", "5", 0},
    {"CHAP_I", NUM | KEY_RANGE_0_255 | S | DECL | I | CONN, 0, nullptr, nullptr, 0},
    {"CHAP_I", NUM | KEY_RANGE_0_255 | S | DECL | T | CONN, 0, nullptr, nullptr, 0},
    {"CHAP_N", STR | S | DECL | I | CONN, 0, nullptr, nullptr, 0},
    {"CHAP_N", STR | S | DECL | T | CONN, 0, nullptr, nullptr, 0},
    {"CHAP_C", STR | S | DECL | I | CONN, 0, nullptr, nullptr, 0},
    {"CHAP_C", STR | S | DECL | T | CONN, 0, nullptr, nullptr, 0},
    {"CHAP_R", STR | S | DECL | I | CONN, 0, nullptr, nullptr, 0},
    {"CHAP_R", STR | S | DECL | T | CONN, 0, nullptr, nullptr, 0},
};
const size_t g_iScsiKeyDefCount = std::size(g_iScsiKeyDefs);

const char* const g_iScsiAnswerWords[6] = {"Yes", "No", "None", "Reject", "Irrelevant", "NotUnderstood"};

namespace {

// Indexes into g_iScsiAnswerWords; both orders must be changed together, or createKeys would send
// the wrong word and negotiate would misread the peer's answer.
enum { WORD_YES, WORD_NO, WORD_NONE, WORD_REJECT, WORD_IRRELEVANT, WORD_NOT_UNDERSTOOD };

// Reads a decimal number as the key machinery does: leading blanks, an optional sign, then digits up to
// the first non-digit. Values outside 32 bits saturate so that they fail every range class.
uint32_t readDecimal(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // The limit is tested after each digit, so v is at most 32 bits wide before the next
    // multiplication and cannot overflow 64 bits however long the number is. "4294967296" returns
    // 0xffffffff.
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p++ - '0');
        if (v > 0xffffffffull)
            return 0xffffffffu;
    }
    // "-0" is still 0, while "-5" becomes 0xffffffff and fails the range check.
    if (negative && v != 0)
        return 0xffffffffu;
    return uint32_t(v);
}

// The first matching class wins, so a key should carry one class. Without a class the result is
// false and the bounds are left unset.
bool rangeBounds(uint32_t rangeClass, uint32_t& low, uint32_t& high)
{
    // Tested in the order 0x01, 0x02, 0x04, 0x10, 0x08, 0x20.
    if (rangeClass & KEY_RANGE_1_65535) { low = 1; high = 65535; return true; }
    if (rangeClass & KEY_RANGE_0_65535) { low = 0; high = 65535; return true; }
    if (rangeClass & KEY_RANGE_512_16777215) { low = 512; high = 16777215; return true; }
    if (rangeClass & KEY_RANGE_0_3600) { low = 0; high = 3600; return true; }
    if (rangeClass & KEY_RANGE_0_2) { low = 0; high = 2; return true; }
    if (rangeClass & KEY_RANGE_0_255) { low = 0; high = 255; return true; }
    return false;
}

// Whether text (one candidate, length n) is exactly one member of the comma-separated list.
bool listHasMember(const char* list, const char* candidate, size_t n)
{
    const char* p = list;
    while (*p) {
        const char* end = std::strchr(p, ',');
        size_t len = end ? size_t(end - p) : std::strlen(p);
        // The lengths are compared first, so a prefix does not match ("Non" against "None") and
        // memcmp stays within the member.
        if (len == n && std::memcmp(p, candidate, n) == 0)
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

} // namespace

// ---- iScsiKey ----

iScsiKey::iScsiKey(const iScsiKeyDef& def)
    : m_name(def.name), m_flags(def.flags), m_value(def.numDefault), m_string(def.strDefault),
      m_allowed(def.allowed), m_state(def.state)
{
}

// An entry for a key that the table does not know. It starts as a pending answer with the
// not-understood bit, so the next createKeys for a stage replies "NotUnderstood"; the received
// value is kept as its text.
iScsiKey::iScsiKey(const char* name, const char* value)
    : m_name(name), m_flags(KEY_USAGE_ALL), m_string(value),
      m_state(KEY_STATE_ANSWER | KEY_ANSWER_NOT_UNDERSTOOD)
{
}

// The base is default-constructed instead of copied, so the copy does not take over the original's
// links into its list.
iScsiKey::iScsiKey(const iScsiKey& other)
    : ListItem(), m_name(other.m_name), m_flags(other.m_flags), m_value(other.m_value),
      m_string(other.m_string), m_allowed(other.m_allowed), m_state(other.m_state),
      m_received(other.m_received)
{
}

// Copies the key's contents but not its list links: the key assigned to stays where it is in its
// own list.
iScsiKey& iScsiKey::operator=(const iScsiKey& other)
{
    if (this != &other) {
        m_name = other.m_name;
        m_flags = other.m_flags;
        m_value = other.m_value;
        m_string = other.m_string;
        m_allowed = other.m_allowed;
        m_state = other.m_state;
        m_received = other.m_received;
    }
    return *this;
}

void iScsiKey::markForSending()
{
    // Compares the whole state, not just the step, so a key that has a pending answer, was already
    // negotiated or carries an answer bit is left alone.
    if (m_state == KEY_STATE_IDLE)
        m_state = KEY_STATE_OFFER;
}

bool iScsiKey::checkRange(uint32_t value) const
{
    uint32_t low, high;
    if (!rangeBounds(m_flags & KEY_RANGE_MASK, low, high))
        return false;
    return value >= low && value <= high;
}

// Narrows the caller's range to the key's class; false when nothing remains. For the class 1 to
// 65535, 1~100000 becomes 1~65535, while 70000~80000 becomes 70000~65535 and fails, as does a
// range given backwards.
bool iScsiKey::getRange(uint32_t& low, uint32_t& high) const
{
    uint32_t min, max;
    if (!rangeBounds(m_flags & KEY_RANGE_MASK, min, max))
        return false;
    if (low < min)
        low = min;
    if (high > max)
        high = max;
    return high >= low;
}

// False for the CHAP challenge and response, whose values the log lines replace with "***".
bool iScsiKey::loggable() const
{
    return !m_name.equalsText("CHAP_C") && !m_name.equalsText("CHAP_R");
}

// ---- iScsiParams ----

uint32_t iScsiParams::stageFilter(uint32_t csg)
{
    // Stage number 2 is not a login stage, so it gives 0, a filter under which createKeys writes
    // no key.
    switch (csg) {
    case 0: return KEY_USAGE_SECURITY;
    case 1: return KEY_USAGE_OPERATIONAL;
    case 3: return KEY_USAGE_FULL_FEATURE;
    default: return 0;
    }
}

// Builds a new set that the caller owns, holding a fresh key for each table row in the given
// scope. Bits other than the scope are masked off first, because they would match unrelated row
// flags; a mask without scope bits gives an empty set.
iScsiParams* iScsiParams::allocateDefault(uint32_t scopeMask)
{
    scopeMask &= KEY_SCOPE_CONNECTION | KEY_SCOPE_SESSION;
    auto* params = new iScsiParams;
    for (const iScsiKeyDef& def : g_iScsiKeyDefs)
        if (def.flags & scopeMask)
            params->insert(new iScsiKey(def));
    return params;
}

iScsiKey* iScsiParams::findKey(const char* name, uint32_t senderMask)
{
    for (ListItem* item = m_next; item != this; item = item->m_next) {
        auto* key = static_cast<iScsiKey*>(item);
        if (!key->m_name.equalsText(name))
            continue;
        // A key that is not declarative matches by name alone, as both sides negotiate one value.
        // A declarative key must also belong to a sender in senderMask: CHAP_I with
        // KEY_USAGE_BY_INITIATOR finds the initiator's entry and passes over the target's.
        if (!(key->m_flags & KEY_DECLARATIVE) || (key->m_flags & senderMask & KEY_USAGE_BY_BOTH))
            return key;
    }
    return nullptr;
}

// Takes a run of "name=value" entries, each ended by a zero byte. The filter carries the stage
// bits, this side's sender bit and, where leading-only keys are permitted, that bit too.
// Processing stops at the first bad entry, and keys handled before it keep their new values.
uint32_t iScsiParams::updateFromString(const char* text, uint32_t length, uint32_t filter)
{
    uint32_t result = KEY_RESULT_OK;
    // The filter names this side, so its complement is the peer: a filter with KEY_USAGE_BY_TARGET
    // leaves KEY_USAGE_BY_INITIATOR here.
    const uint32_t otherSide = ~filter & KEY_USAGE_BY_BOTH;
    const uint32_t stage = filter & KEY_USAGE_ALL;
    // A zero as the last byte guarantees that strlen and strchr below stop inside the text. An
    // empty text is accepted and goes straight to the fix-ups.
    if (length != 0 && text[length - 1] != '\0') {
        KEY_LOG_ALWAYS("Non zero-terminated string list !\n");
        return KEY_RESULT_INVALID;
    }
    uint32_t pos = 0;
    // An empty entry also ends the text, so zero padding after the last pair is ignored.
    while (pos < length && text[pos] != '\0') {
        const char* entry = text + pos;
        size_t entryLength = std::strlen(entry);
        pos += uint32_t(entryLength) + 1;

        // The name ends at the first '=', so the value itself may contain further ones.
        const char* eq = std::strchr(entry, '=');
        if (!eq) {
            KEY_LOG(0, "Bad key '%.100s' - '=' not found!\n", entry);
            result = KEY_RESULT_INVALID;
            break;
        }
        size_t nameLength = size_t(eq - entry);
        const char* value = eq + 1;
        size_t valueLength = entryLength - nameLength - 1;
        // Keeps the copy below within name, which has one more byte for the terminator.
        if (nameLength > ISCSI_KEY_MAX_NAME) {
            KEY_LOG(0, "Bad key name length (%u)!\n", unsigned(nameLength));
            result = KEY_RESULT_INVALID;
            break;
        }
        char name[ISCSI_KEY_MAX_NAME + 1];
        std::memcpy(name, entry, nameLength);
        name[nameLength] = '\0';
        // The upper limit also protects negotiate, which copies a list choice into a buffer of
        // ISCSI_KEY_MAX_VALUE + 1 bytes.
        if (valueLength == 0 || valueLength > ISCSI_KEY_MAX_VALUE) {
            KEY_LOG(0, "Bad key '%s' value length (%u)!\n", name, unsigned(valueLength));
            result = KEY_RESULT_INVALID;
            break;
        }

        iScsiKey* key = findKey(name, otherSide);
        if (!key) {
            // A declared key that only this side may send is known: the peer must not send it.
            if (findKey(name, KEY_USAGE_BY_BOTH)) {
                KEY_LOG_ALWAYS("<<< The key '%s' is receved cannot be sent by other side.\n", name);
                result = KEY_RESULT_INVALID;
                break;
            }
            KEY_LOG(0, "<<< Unknown key '%s' with value: '%.100s'\n", name, value);
            // An unknown key is not an error: it joins the set to be answered, and the remaining
            // entries are still processed.
            insert(new iScsiKey(name, value));
            continue;
        }
        if (!(key->m_flags & stage) || ((key->m_flags & KEY_USAGE_LEADING_ONLY) && !(filter & KEY_USAGE_LEADING_ONLY))) {
            KEY_LOG_ALWAYS("<<< The key '%s' is receved cannot be used at current stage.\n", name);
            result = KEY_RESULT_INVALID;
            break;
        }
        // Needed for keys that are not declarative, as findKey returns them whoever may send them:
        // SendTargets, which only an initiator sends, is refused here when the peer is the target.
        if (!(key->m_flags & otherSide)) {
            KEY_LOG_ALWAYS("<<< The key '%s' is receved cannot be sent by other side.\n", name);
            result = KEY_RESULT_INVALID;
            break;
        }
        result = negotiate(key, value);
        if (result != KEY_RESULT_OK)
            break;
    }
    // Also runs after a bad entry, so the values already taken over are consistent with each
    // other; the error is still returned.
    applyFixups();
    return result;
}

// Moves the key to its next step, then handles the three answer words, then evaluates the value by
// the key's type. The outcome is left in the key for createKeys to send. The value must have
// passed the length check in updateFromString.
uint32_t iScsiParams::negotiate(iScsiKey* key, const char* value)
{
    key->m_received.assignText(value);
    const char* shown = key->loggable() ? value : "***";

    // An idle or finished key gets a new answer, unless it is declarative, which needs no reply.
    // An offer not yet sent turns into an answer, because the peer spoke first. A value for an
    // offer already sent is the peer's reply and ends the exchange. A key whose answer is still
    // unsent has been received twice and fails.
    switch (key->step()) {
    case KEY_STATE_IDLE:
    case KEY_STATE_DONE:
        key->setStep((key->m_flags & KEY_DECLARATIVE) ? KEY_STATE_DONE : KEY_STATE_ANSWER);
        break;
    case KEY_STATE_OFFER:
        key->setStep(KEY_STATE_ANSWER);
        break;
    case KEY_STATE_OFFERED:
        key->setStep(KEY_STATE_DONE);
        break;
    default:
        KEY_LOG_ALWAYS("<<< The key '%s' is in wrong state %d.\n", key->m_name.text(), int(key->step()));
        return KEY_RESULT_INVALID;
    }

    // The words are tested before the type, as they are valid for a key of any type and would
    // otherwise be parsed as a value: "Irrelevant" would read as the number 0. Only "Reject" fails
    // the login text; the other two leave the key's own value unchanged.
    if (std::strcmp(value, g_iScsiAnswerWords[WORD_REJECT]) == 0) {
        key->m_state |= KEY_ANSWER_REJECT;
        return KEY_RESULT_INVALID;
    }
    if (std::strcmp(value, g_iScsiAnswerWords[WORD_IRRELEVANT]) == 0) {
        key->m_state |= KEY_ANSWER_IRRELEVANT;
        return KEY_RESULT_OK;
    }
    if (std::strcmp(value, g_iScsiAnswerWords[WORD_NOT_UNDERSTOOD]) == 0) {
        key->m_state |= KEY_ANSWER_NOT_UNDERSTOOD;
        return KEY_RESULT_OK;
    }

    const char* name = key->m_name.text();
    const bool fixed = (key->m_flags & KEY_FIXED) != 0;
    if (key->m_flags & KEY_TYPE_NUMERIC) {
        uint32_t r = readDecimal(value);
        if (!key->checkRange(r)) {
            KEY_LOG_ALWAYS("<<< Numeric out of bounds! %s = (%d)\n", name, int(r));
            key->m_state |= KEY_ANSWER_REJECT;
            return KEY_RESULT_INVALID;
        }
        // For ErrorRecoveryLevel, own 0 and received 2 give the minimum 0, which is kept because
        // the key is fixed. For MaxConnections, own 1 and received 4 give 1. DefaultTime2Wait is
        // not fixed, so own 2 and received 5 store 5.
        uint32_t own = key->m_value;
        uint32_t selected = own;
        if (key->m_flags & KEY_TYPE_MIN)
            selected = r < own ? r : own;
        else if (key->m_flags & KEY_TYPE_MAX)
            selected = r > own ? r : own;
        // A fixed key, and MaxConnections (one connection per session), are answered with the target's
        // selection result (RFC 3720 5.2.2) instead of taking the initiator's value.
        if (fixed || key->m_name.equalsText("MaxConnections"))
            key->m_value = selected;
        else
            key->m_value = r;
        KEY_LOG(0, "<<< Numeric param '%s': received %.100s, accepted %d\n", name, shown, int(key->m_value));
    } else if (key->m_flags & KEY_TYPE_RANGE) {
        const char* tilde = std::strchr(value, '~');
        if (!tilde) {
            KEY_LOG_ALWAYS("<<< Bad numeric range! %s = (%.100s)\n", name, value);
            return KEY_RESULT_INVALID;
        }
        // readDecimal stops at the '~', so the first call reads just the lower bound.
        uint32_t low = readDecimal(value);
        uint32_t high = readDecimal(tilde + 1);
        if (!key->getRange(low, high)) {
            KEY_LOG_ALWAYS("<<< Numeric out of bounds! %s = (%.100s)\n", name, value);
            key->m_state |= KEY_ANSWER_REJECT;
            return KEY_RESULT_INVALID;
        }
        // With an own value of 2048, "2048~4096" keeps 2048. "4096~8192" does not contain it and
        // is rejected for a fixed key; another key would take the lower bound, 4096.
        bool inside = key->m_value >= low && key->m_value <= high;
        if (fixed && !inside) {
            KEY_LOG_ALWAYS("<<< Key '%s' should not be altered.\n", name);
            key->m_state |= KEY_ANSWER_REJECT;
            return KEY_RESULT_INVALID;
        }
        if (!inside)
            key->m_value = low;
        KEY_LOG(0, "<<< Numeric param '%s': received %.100s, accepted %d\n", name, value, int(key->m_value));
    } else if (key->m_flags & (KEY_TYPE_OR | KEY_TYPE_AND)) {
        uint32_t v;
        if (std::strcmp(value, "Yes") == 0)
            v = 1;
        else if (std::strcmp(value, "No") == 0)
            v = 0;
        else {
            KEY_LOG_ALWAYS("<<< Boolean param %s='%.100s' !\n", name, value);
            key->m_state |= KEY_ANSWER_REJECT;
            return KEY_RESULT_INVALID;
        }
        // OFMarker is an AND key with own value 0, so "Yes" gives 0 & 1 = 0 and the answer is
        // "No". DataPDUInOrder is an OR key with own value 1, so "No" gives 1 | 0 = 1 and the
        // answer is "Yes".
        uint32_t selected = (key->m_flags & KEY_TYPE_AND) ? (key->m_value & v) : (key->m_value | v);
        // A fixed key keeps the target's result (RFC 3720 5.2.2); the others take the initiator's value.
        key->m_value = fixed ? selected : v;
        KEY_LOG(0, "<<< Boolean param '%s': received %.100s, accepted %d\n", name, value, int(key->m_value));
    } else if (key->m_flags & KEY_TYPE_STRING) {
        if (fixed && !key->m_string.equalsText(value)) {
            KEY_LOG_ALWAYS("<<< Key '%s' should not be altered.\n", name);
            key->m_state |= KEY_ANSWER_REJECT;
            return KEY_RESULT_INVALID;
        }
        key->m_string.assignText(value);
        KEY_LOG(0, "<<< String param '%s': received '%.100s', accepted '%.100s'\n", name, shown, shown);
    } else if (key->m_flags & KEY_TYPE_LIST) {
        // The first candidate, in the initiator's order, that is exactly one of the allowed values.
        const char* chosen = nullptr;
        size_t chosenLength = 0;
        for (const char* p = value; *p;) {
            const char* end = std::strchr(p, ',');
            size_t n = end ? size_t(end - p) : std::strlen(p);
            // Empty candidates, as in ",,None", are skipped. "CRC32C,None" for HeaderDigest passes
            // over the first entry and chooses "None".
            if (n > 0 && listHasMember(key->m_allowed.text(), p, n)) {
                chosen = p;
                chosenLength = n;
                break;
            }
            if (!end)
                break;
            p = end + 1;
        }
        if (!chosen) {
            KEY_LOG_ALWAYS("<<< Enum param %s='%.100s' !\n", name, value);
            key->m_state |= KEY_ANSWER_REJECT;
            return KEY_RESULT_INVALID;
        }
        // The candidate points into the received list and ends at a comma or at the terminator, so
        // it needs its own terminated copy before it can be compared and stored.
        char choice[ISCSI_KEY_MAX_VALUE + 1];
        std::memcpy(choice, chosen, chosenLength);
        choice[chosenLength] = '\0';
        if (fixed && !key->m_string.equalsText(choice)) {
            KEY_LOG_ALWAYS("<<< Key '%s' should not be altered.\n", name);
            key->m_state |= KEY_ANSWER_REJECT;
            return KEY_RESULT_INVALID;
        }
        key->m_string.assignText(choice);
        if (std::strcmp(choice, g_iScsiAnswerWords[WORD_NONE]) == 0)
            key->m_state |= KEY_VALUE_NONE;
        KEY_LOG(0, "<<< Enum param '%s': received '%.100s', accepted '%.100s'\n", name, value, choice);
    }
    return (key->m_state & KEY_ANSWER_REJECT) ? KEY_RESULT_INVALID : KEY_RESULT_OK;
}

// Brings keys that depend on each other into line after each received text. It works on whatever
// the set contains: a pair with a missing key, as in a set built for one scope, is skipped.
void iScsiParams::applyFixups()
{
    const struct { const char* marker; const char* interval; const char* reset; const char* update; } markers[] = {
        {"OFMarker", "OFMarkInt", "Reset OFMarker to No.", "Update OFMarkInt according to the value of OFMarker."},
        {"IFMarker", "IFMarkInt", "Reset IFMarker to No.", "Update IFMarkInt according to the value of IFMarker."},
    };
    for (const auto& m : markers) {
        iScsiKey* marker = findKey(m.marker, KEY_USAGE_BY_BOTH);
        iScsiKey* interval = findKey(m.interval, KEY_USAGE_BY_BOTH);
        if (!marker || !interval)
            continue;
        // Without an agreed interval the markers cannot be used, so a rejected interval switches
        // its marker off.
        if ((interval->m_state & KEY_ANSWER_REJECT) && marker->m_value != 0) {
            KEY_LOG(0, "%s", m.reset);
            marker->m_value = 0;
        }
        bool irrelevant = (interval->m_state & KEY_ANSWER_IRRELEVANT) != 0;
        // The interval must be irrelevant exactly when its marker is off. The bit is flipped only
        // when the two disagree: with OFMarker at 0 and the bit clear, it gets set, and a pending
        // answer for OFMarkInt is sent as "Irrelevant".
        if (irrelevant != (marker->m_value == 0)) {
            KEY_LOG(0, "%s", m.update);
            interval->m_state ^= KEY_ANSWER_IRRELEVANT;
        }
    }

    iScsiKey* maxBurst = findKey("MaxBurstLength", KEY_USAGE_BY_BOTH);
    iScsiKey* firstBurst = findKey("FirstBurstLength", KEY_USAGE_BY_BOTH);
    if (maxBurst && firstBurst) {
        // The device cannot transfer more per command than its limit, whichever request set the values.
        if (m_burstLimit != 0) {
            if (maxBurst->m_value > m_burstLimit)
                maxBurst->m_value = m_burstLimit;
            if (firstBurst->m_value > m_burstLimit)
                firstBurst->m_value = m_burstLimit;
        }
        // The first burst is part of the whole burst and may not exceed it. If the initiator sends
        // MaxBurstLength=32768 while FirstBurstLength is at its default of 65536, the latter drops
        // to 32768 and, if idle, is offered. MaxBurstLength already has its answer pending, so
        // markForSending leaves it alone.
        if (firstBurst->m_value > maxBurst->m_value) {
            KEY_LOG_ALWAYS("FirstBurstLength %u > MaxBurstLengthReset %u.", firstBurst->m_value, maxBurst->m_value);
            firstBurst->m_value = maxBurst->m_value;
            firstBurst->markForSending();
            maxBurst->markForSending();
        }
    }

    iScsiKey* sessionType = findKey("SessionType", KEY_USAGE_BY_BOTH);
    iScsiKey* maxConnections = findKey("MaxConnections", KEY_USAGE_BY_BOTH);
    // A discovery session has a single connection, whatever number was configured or negotiated.
    if (sessionType && maxConnections && sessionType->m_string.equalsText("Discovery") && maxConnections->m_value != 1) {
        KEY_LOG(0, "Reset MaxConnections to 1.");
        maxConnections->m_value = 1;
        maxConnections->markForSending();
    }
}

// Writes each due offer or answer of the stage as "name=value" with a zero byte after it, the form
// updateFromString reads. Returns the bytes written including those zeros, 0 when nothing is due,
// or -1 on failure, when complete is not set. The buffer must hold all due keys at once, because
// steps advance before their text is written.
int iScsiParams::createKeys(char* buffer, uint32_t size, uint32_t filter, bool* complete)
{
    if (!buffer || size == 0) {
        KEY_ASSERT(buffer && size > 0);
        return -1;
    }
    bool done = true;
    uint32_t written = 0;
    const uint32_t stage = filter & KEY_USAGE_ALL;
    for (ListItem* item = m_next; item != this; item = item->m_next) {
        auto* key = static_cast<iScsiKey*>(item);
        if (!(key->m_flags & stage))
            continue;
        if ((key->m_flags & KEY_USAGE_LEADING_ONLY) && !(filter & KEY_USAGE_LEADING_ONLY))
            continue;
        switch (key->step()) {
        case KEY_STATE_OFFER:
            if (key->m_flags & KEY_DECLARATIVE)
                key->setStep(KEY_STATE_DONE);
            else {
                // An offer that is not declarative needs the peer's reply, so the negotiation is
                // not complete yet. A declaration is finished once it is sent.
                key->setStep(KEY_STATE_OFFERED);
                done = false;
            }
            break;
        case KEY_STATE_ANSWER:
            key->setStep(KEY_STATE_DONE);
            break;
        default:
            continue;
        }
        char number[16];
        const char* shown;
        // The answer words take precedence over the value, since in these cases the stored value
        // is not what was agreed. A range key is answered with the one number selected, not with a
        // range.
        if (key->m_state & KEY_ANSWER_IRRELEVANT)
            shown = g_iScsiAnswerWords[WORD_IRRELEVANT];
        else if (key->m_state & KEY_ANSWER_NOT_UNDERSTOOD)
            shown = g_iScsiAnswerWords[WORD_NOT_UNDERSTOOD];
        else if (key->m_state & KEY_ANSWER_REJECT)
            shown = g_iScsiAnswerWords[WORD_REJECT];
        else if (key->m_flags & (KEY_TYPE_NUMERIC | KEY_TYPE_RANGE)) {
            std::snprintf(number, sizeof number, "%u", key->m_value);
            shown = number;
        } else if (key->m_flags & (KEY_TYPE_OR | KEY_TYPE_AND))
            shown = g_iScsiAnswerWords[key->m_value ? WORD_YES : WORD_NO];
        else
            shown = key->m_string.text();

        uint32_t room = size - written;
        int n = std::snprintf(buffer + written, room > 0 ? room - 1 : 0, "%s=%s", key->m_name.text(), shown);
        // room < 2 is tested first, so room - 1 cannot wrap in the comparison. One byte stays free
        // behind the terminator: "MaxConnections=1" has 16 characters and needs a room of at least
        // 18, 16 for the text, one for its zero and one spare.
        if (room < 2 || n < 0 || uint32_t(n) >= room - 1) {
            KEY_LOG_ALWAYS("The buffer passed is too small.");
            return -1;
        }
        buffer[written + uint32_t(n)] = '\0';
        if (key->loggable())
            KEY_LOG(0, ">>> %s.", buffer + written);
        else
            KEY_LOG(0, ">>> %s=***.", key->m_name.text());
        // Counts the zero byte too, as it separates this pair from the next.
        written += uint32_t(n) + 1;
    }
    if (complete)
        *complete = done;
    return int(written);
}
