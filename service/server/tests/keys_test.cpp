/*
 * Feeds key=value login texts into an iScsiParams list and checks both the returned result and the
 * text written back. The helper run() hands a text to updateFromString and then lets createKeys
 * write from the same list, so the state and value left in a key by the first call decide what the
 * second one sends. To test an offer, a key's state is set by hand beforehand. A list keeps its
 * state between calls: reusing one plays several rounds of a negotiation, while a new one makes a
 * case independent.
 */
#include "keys.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The filter combines a login stage, the leading-connection bit and the side that is speaking for
// this list. BY_TARGET is passed for receiving as well as for sending: under it InitiatorName is
// accepted from the peer while TargetPortalGroupTag is refused.
constexpr uint32_t kSecurity = KEY_USAGE_SECURITY | KEY_USAGE_LEADING_ONLY | KEY_USAGE_BY_TARGET;
constexpr uint32_t kOperational = KEY_USAGE_OPERATIONAL | KEY_USAGE_LEADING_ONLY | KEY_USAGE_BY_TARGET;

// Builds the wire form in which a NUL ends every entry, the last one included. {"a=1", "b"}
// becomes 6 bytes: 4 for the first entry and 2 for the second. No entries give a text of length 0.
std::string join(const std::vector<std::string>& entries)
{
    std::string text;
    for (const auto& e : entries) {
        text += e;
        text.push_back('\0');
    }
    return text;
}

// An empty answers map can mean that nothing had to be said or that createKeys failed; written
// tells them apart, with 0 for the first and -1 for the second.
struct Outcome {
    uint32_t result;
    int written;
    bool complete;
    std::map<std::string, std::string> answers;
};

// Plays one round: receive, then answer. The result of the receiving half does not stop the
// sending half, because a refused key can still be answered; "ErrorRecoveryLevel=3" gives result
// 87 together with the answer "Reject".
Outcome run(iScsiParams& params, const std::vector<std::string>& entries, uint32_t filter)
{
    std::string text = join(entries);
    Outcome o{};
    o.result = params.updateFromString(text.data(), uint32_t(text.size()), filter);
    std::vector<char> buffer(ISCSI_KEY_TEXT_SIZE);
    o.written = params.createKeys(buffer.data(), uint32_t(buffer.size()), filter, &o.complete);
    // A failed createKeys returns -1, so the loop body is skipped and the unfinished buffer is not
    // parsed.
    for (int i = 0; i < o.written;) {
        std::string entry(buffer.data() + i);
        size_t eq = entry.find('=');
        o.answers[entry.substr(0, eq)] = entry.substr(eq + 1);
        // The extra 1 steps over the NUL that ended the entry; without it the next pass would read
        // an empty string at that NUL.
        i += int(entry.size()) + 1;
    }
    return o;
}

// Asks for both scopes, so connection keys such as HeaderDigest and session keys such as
// MaxBurstLength sit in one list. The caller owns the list through the returned pointer.
std::unique_ptr<iScsiParams> fresh()
{
    return std::unique_ptr<iScsiParams>(iScsiParams::allocateDefault(KEY_SCOPE_CONNECTION | KEY_SCOPE_SESSION));
}

TEST(Keys, DefaultListHoldsTheWholeTableInOrder)
{
    auto params = fresh();
    EXPECT_EQ(g_iScsiKeyDefCount, 37u);
    size_t i = 0;
    // The list is circular and the iScsiParams object is its head, not a key. The walk therefore
    // starts at m_next and ends on returning to the head; casting the head to iScsiKey would be
    // wrong.
    for (ListItem* item = params->m_next; item != params.get(); item = item->m_next, ++i) {
        auto* key = static_cast<iScsiKey*>(item);
        // Has to be an ASSERT: a list longer than the table would otherwise index past the end of
        // g_iScsiKeyDefs on the next line.
        ASSERT_LT(i, g_iScsiKeyDefCount);
        EXPECT_TRUE(key->m_name.equalsText(g_iScsiKeyDefs[i].name));
        EXPECT_EQ(key->m_state, uint32_t(KEY_STATE_IDLE));
    }
    EXPECT_EQ(i, 37u);
    // The two declared copies are told apart by their sender.
    EXPECT_EQ(params->findKey("MaxRecvDataSegmentLength", KEY_USAGE_BY_INITIATOR)->m_value, 8192u);
    EXPECT_EQ(params->findKey("MaxRecvDataSegmentLength", KEY_USAGE_BY_TARGET)->m_value, 65536u);
    // Key names are matched with case, unlike device and target names, so the lower-case spelling
    // finds nothing.
    EXPECT_EQ(params->findKey("maxburstlength", KEY_USAGE_BY_BOTH), nullptr);
}

// One received text on a fresh list: result and the answer sent for one key ("" = not answered).
struct Case {
    const char* what;
    std::vector<std::string> entries;
    uint32_t filter;
    uint32_t result;
    // A null key means the answer is not examined and only the result counts. In that case answer
    // is null too and must not be dereferenced.
    const char* key;
    const char* answer;
};

TEST(Keys, NegotiationTable)
{
    // These strings sit on both sides of the length limits. The prefix "X-" adds 2 to the repeated
    // part, so 2 + 61 = 63 characters is the longest accepted name and 2 + 62 = 64 is refused; for
    // values the last accepted length is 8128.
    const std::string v8128(8128, 'v'), v8129(8129, 'v');
    const std::string n63 = "X-" + std::string(61, 'n'), n64 = "X-" + std::string(62, 'n');
    // Result and answer are separate columns because they vary independently. ErrorRecoveryLevel=1
    // lies in the permitted range but differs from the fixed value, so it succeeds and is answered
    // "0"; 3 lies outside the range, so it fails and is answered "Reject". One row keeps a pointer
    // from n63.c_str(), so n63 must stay alive and unchanged as long as the table is used.
    const Case cases[] = {
        {"MIN key takes the initiator's value", {"MaxBurstLength=16777215"}, kOperational, 0, "MaxBurstLength", "16777215"},
        {"MAX key takes the initiator's value", {"DefaultTime2Wait=0"}, kOperational, 0, "DefaultTime2Wait", "0"},
        {"one connection per session", {"MaxConnections=4"}, kOperational, 0, "MaxConnections", "1"},
        {"OR boolean", {"InitialR2T=No"}, kOperational, 0, "InitialR2T", "No"},
        {"AND boolean", {"ImmediateData=No"}, kOperational, 0, "ImmediateData", "No"},
        {"fixed ERL 0", {"ErrorRecoveryLevel=0"}, kOperational, 0, "ErrorRecoveryLevel", "0"},
        {"fixed ERL 1 answered with the target's 0", {"ErrorRecoveryLevel=1"}, kOperational, 0, "ErrorRecoveryLevel", "0"},
        {"fixed ERL 2 answered with the target's 0", {"ErrorRecoveryLevel=2"}, kOperational, 0, "ErrorRecoveryLevel", "0"},
        {"ERL outside its range", {"ErrorRecoveryLevel=3"}, kOperational, 87, "ErrorRecoveryLevel", "Reject"},
        {"fixed MaxOutstandingR2T", {"MaxOutstandingR2T=2"}, kOperational, 0, "MaxOutstandingR2T", "1"},
        {"fixed DataPDUInOrder stays Yes", {"DataPDUInOrder=No"}, kOperational, 0, "DataPDUInOrder", "Yes"},
        {"fixed OFMarker stays No", {"OFMarker=Yes"}, kOperational, 0, "OFMarker", "No"},
        {"digest without None", {"HeaderDigest=CRC32C"}, kOperational, 87, "HeaderDigest", "Reject"},
        {"digest list settles on None", {"HeaderDigest=CRC32C,None"}, kOperational, 0, "HeaderDigest", "None"},
        {"AuthMethod list", {"AuthMethod=None,CHAP"}, kSecurity, 0, "AuthMethod", "None"},
        {"list members are exact, not substrings", {"SessionType=Norm"}, kSecurity, 87, nullptr, nullptr},
        {"list member with a prefix of another", {"AuthMethod=CHA"}, kSecurity, 87, "AuthMethod", "Reject"},
        {"range keeps 2048, irrelevant without marker", {"OFMarkInt=1~4096"}, kOperational, 0, "OFMarkInt", "Irrelevant"},
        {"range outside the fixed value", {"OFMarkInt=4096~8192"}, kOperational, 87, "OFMarkInt", "Irrelevant"},
        {"range without tilde", {"OFMarkInt=2048"}, kOperational, 87, nullptr, nullptr},
        {"declared value below its range", {"MaxRecvDataSegmentLength=511"}, kOperational, 87, nullptr, nullptr},
        {"declared value is not answered", {"MaxRecvDataSegmentLength=4096"}, kOperational, 0, "MaxRecvDataSegmentLength", ""},
        {"unknown key", {"X-AnyKey=1"}, kOperational, 0, "X-AnyKey", "NotUnderstood"},
        {"unknown key twice", {"X-AnyKey=1", "X-AnyKey=2"}, kOperational, 87, nullptr, nullptr},
        {"known key twice before its answer", {"InitialR2T=No", "InitialR2T=Yes"}, kOperational, 87, nullptr, nullptr},
        {"declared key may repeat", {"InitiatorName=a", "InitiatorName=b"}, kSecurity, 0, nullptr, nullptr},
        {"operational key in the security stage", {"MaxRecvDataSegmentLength=8192"}, kSecurity, 87, nullptr, nullptr},
        {"leading-only key in a non-leading login", {"ErrorRecoveryLevel=0"},
         KEY_USAGE_OPERATIONAL | KEY_USAGE_BY_TARGET, 87, nullptr, nullptr},
        {"target-only declared key from the initiator", {"TargetPortalGroupTag=1"}, kSecurity, 87, nullptr, nullptr},
        {"TargetAlias from the initiator", {"TargetAlias=x"}, kSecurity, 87, nullptr, nullptr},
        {"value of 8128 characters", {"X-Long=" + v8128}, kOperational, 0, "X-Long", "NotUnderstood"},
        {"value of 8129 characters", {"X-Long=" + v8129}, kOperational, 87, nullptr, nullptr},
        {"name of 63 characters", {n63 + "=1"}, kOperational, 0, n63.c_str(), "NotUnderstood"},
        {"name of 64 characters", {n64 + "=1"}, kOperational, 87, nullptr, nullptr},
        {"empty value", {"InitialR2T="}, kOperational, 87, nullptr, nullptr},
        {"no equals sign", {"InitialR2T"}, kOperational, 87, nullptr, nullptr},
        {"received Reject fails", {"InitialR2T=Reject"}, kOperational, 87, nullptr, nullptr},
        {"received Irrelevant is accepted", {"InitialR2T=Irrelevant"}, kOperational, 0, "InitialR2T", "Irrelevant"},
        {"numeric with trailing text reads its digits", {"MaxBurstLength=0x200"}, kOperational, 87, nullptr, nullptr},
        {"negative numbers fail the range", {"MaxBurstLength=-1"}, kOperational, 87, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // A new list for each row keeps a settled or failed key from one row out of the next, so
        // rows can be added or reordered freely.
        auto params = fresh();
        Outcome o = run(*params, c.entries, c.filter);
        EXPECT_EQ(o.result, c.result) << c.what;
        if (c.key) {
            auto it = o.answers.find(c.key);
            // An empty expected answer demands that the key is absent from the reply. An entry
            // with an empty value would fail here.
            if (*c.answer == '\0')
                EXPECT_EQ(it, o.answers.end()) << c.what;
            else if (it == o.answers.end())
                ADD_FAILURE() << c.what << ": no answer for " << c.key;
            else
                EXPECT_EQ(it->second, c.answer) << c.what;
        }
    }
}

// The order in which the initiator lists its methods decides the choice: with None first the key
// gets KEY_VALUE_NONE, with CHAP first it does not. The flag lets code ask for this without
// comparing text.
TEST(Keys, ListChoiceRecordsNone)
{
    auto params = fresh();
    Outcome o = run(*params, {"AuthMethod=None,CHAP"}, kSecurity);
    ASSERT_EQ(o.result, 0u);
    EXPECT_TRUE(params->findKey("AuthMethod", KEY_USAGE_BY_BOTH)->m_state & KEY_VALUE_NONE);
    auto other = fresh();
    run(*other, {"AuthMethod=CHAP,None"}, kSecurity);
    EXPECT_FALSE(other->findKey("AuthMethod", KEY_USAGE_BY_BOTH)->m_state & KEY_VALUE_NONE);
}

TEST(Keys, FixupsOfDependentKeys)
{
    // FirstBurstLength above MaxBurstLength in one text: both answered at the smaller value.
    auto params = fresh();
    // FirstBurstLength comes first in the text, before the smaller MaxBurstLength is known. Both
    // still end at 8192, so the comparison cannot be made while the first entry is being read; it
    // needs the values of the whole text.
    Outcome o = run(*params, {"FirstBurstLength=65536", "MaxBurstLength=8192"}, kOperational);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.answers["FirstBurstLength"], "8192");
    EXPECT_EQ(o.answers["MaxBurstLength"], "8192");

    // A discovery session keeps one connection even when another is asked for.
    auto discovery = fresh();
    // The session type is stored in the list, so the later operational round on the same object
    // sees it.
    EXPECT_EQ(run(*discovery, {"SessionType=Discovery"}, kSecurity).result, 0u);
    o = run(*discovery, {"MaxConnections=4"}, kOperational);
    EXPECT_EQ(o.answers["MaxConnections"], "1");

    // The device limit lowers the burst lengths whichever request carries them.
    auto limited = fresh();
    // The limit must be in place before the texts arrive. 262144 is then lowered to 65536 in the
    // first round, and 131072 to 65536 in the second.
    limited->setBurstLimit(65536);
    o = run(*limited, {"MaxBurstLength=262144"}, kOperational);
    EXPECT_EQ(o.answers["MaxBurstLength"], "65536");
    o = run(*limited, {"FirstBurstLength=131072"}, kOperational);
    EXPECT_EQ(o.answers["FirstBurstLength"], "65536");
    // A later request that carries only FirstBurstLength leaves the earlier MaxBurstLength result
    // untouched.
    EXPECT_EQ(limited->findKey("MaxBurstLength", KEY_USAGE_BY_BOTH)->m_value, 65536u);
}

TEST(Keys, TextFramingAndEmptyText)
{
    auto params = fresh();
    const char unterminated[] = {'I', 'n', 'i', 't', 'i', 'a', 'l', 'R', '2', 'T', '=', 'N', 'o'};
    // The array has 13 bytes and no NUL at the end, so sizeof covers just the characters. A text
    // without its final terminator is refused before the entry is applied, which the idle state
    // below confirms.
    EXPECT_EQ(params->updateFromString(unterminated, sizeof unterminated, kOperational), 87u);
    EXPECT_EQ(params->findKey("InitialR2T", KEY_USAGE_BY_BOTH)->m_state, uint32_t(KEY_STATE_IDLE));
    // Length 0 still runs the fix-ups: OFMarkInt becomes irrelevant while OFMarker is No.
    EXPECT_EQ(params->updateFromString("", 0, kOperational), 0u);
    EXPECT_TRUE(params->findKey("OFMarkInt", KEY_USAGE_BY_BOTH)->m_state & KEY_ANSWER_IRRELEVANT);
    // Entries after an empty one are not read.
    std::string text = join({"InitialR2T=No", "", "ImmediateData=No"});
    EXPECT_EQ(params->updateFromString(text.data(), uint32_t(text.size()), kOperational), 0u);
    EXPECT_EQ(params->findKey("ImmediateData", KEY_USAGE_BY_BOTH)->m_state, uint32_t(KEY_STATE_IDLE));
}

TEST(Keys, OfferAnswerAndCompleteFlag)
{
    auto params = fresh();
    iScsiKey* r2t = params->findKey("InitialR2T", KEY_USAGE_BY_TARGET);
    iScsiKey* mrdsl = params->findKey("MaxRecvDataSegmentLength", KEY_USAGE_BY_TARGET);
    // The value 0 is written out as "No". Value and state are set directly, standing in for a
    // target that wants to open the negotiation itself.
    r2t->m_value = 0;
    r2t->m_state = KEY_STATE_OFFER;
    mrdsl->m_state = KEY_STATE_OFFER;
    // No entries make a text of length 0, so this round only sends.
    Outcome o = run(*params, {}, kOperational);
    EXPECT_FALSE(o.complete);            // InitialR2T waits for an answer
    EXPECT_EQ(o.answers["InitialR2T"], "No");
    EXPECT_EQ(o.answers["MaxRecvDataSegmentLength"], "65536");
    // Writing moves the two keys on differently. InitialR2T is negotiated and becomes OFFERED
    // until the peer replies, while MaxRecvDataSegmentLength is declared and is DONE once sent.
    EXPECT_EQ(r2t->step(), uint32_t(KEY_STATE_OFFERED));
    EXPECT_EQ(mrdsl->step(), uint32_t(KEY_STATE_DONE));
    // The answer settles it; nothing is written again.
    o = run(*params, {"InitialR2T=No"}, kOperational);
    EXPECT_EQ(o.result, 0u);
    EXPECT_TRUE(o.complete);
    EXPECT_EQ(o.written, 0);
    EXPECT_EQ(r2t->step(), uint32_t(KEY_STATE_DONE));
    // Keys of another stage are not written.
    params->findKey("AuthMethod", KEY_USAGE_BY_BOTH)->m_state = KEY_STATE_OFFER;
    // AuthMethod belongs to the security stage, so an operational filter passes over it although
    // it is marked as an offer.
    EXPECT_EQ(run(*params, {}, kOperational).written, 0);
}

TEST(Keys, OverflowingAnswerIsAFailure)
{
    // About 420 unknown keys answer more than 8192 bytes of NotUnderstood.
    auto params = fresh();
    std::vector<std::string> entries;
    // Each name has 13 + 4 = 17 characters, and its answer adds "=", the 13 letters of
    // NotUnderstood and a NUL: 32 bytes. 420 answers need 13440 bytes. The numbers differ because
    // a repeated unknown key would already fail on receipt.
    for (int i = 0; i < 420; ++i)
        entries.push_back("X-UnknownKey-" + std::to_string(1000 + i) + "=1");
    Outcome o = run(*params, entries, kOperational);
    // Receiving succeeds; the lack of space shows up only when the answers are written, and then
    // as -1 instead of a shortened text.
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.written, -1);
    char tiny[4];
    bool complete;
    auto one = fresh();
    one->findKey("InitialR2T", KEY_USAGE_BY_TARGET)->m_state = KEY_STATE_OFFER;
    // Four bytes cannot hold even the name InitialR2T, so a single offer fails in the same way as
    // a long list.
    EXPECT_EQ(one->createKeys(tiny, sizeof tiny, kOperational, &complete), -1);
}

TEST(Keys, RangeClassesAndCopies)
{
    // Definitions are picked by position, so these indexes depend on the order of g_iScsiKeyDefs.
    // Inserting a table entry before them makes the tests look at other keys.
    iScsiKey erl(g_iScsiKeyDefs[1]);
    EXPECT_TRUE(erl.checkRange(2));
    EXPECT_FALSE(erl.checkRange(3));
    iScsiKey mark(g_iScsiKeyDefs[14]);
    // Both start values differ from the expected bounds, so the checks below pass only if getRange
    // writes both.
    uint32_t low = 0, high = 70000;
    EXPECT_TRUE(mark.getRange(low, high));
    EXPECT_EQ(low, 1u);
    EXPECT_EQ(high, 65535u);
    // A key built from a name and a value has no definition behind it. It starts out carrying its
    // NotUnderstood answer, and with no range to test against even 0 is refused.
    iScsiKey unknown("X-Y", "z");
    EXPECT_FALSE(unknown.checkRange(0));
    EXPECT_EQ(unknown.m_state, uint32_t(KEY_STATE_ANSWER | KEY_ANSWER_NOT_UNDERSTOOD));
    iScsiKey copy(erl);
    // Changing the copy must not reach the source; the assignment below then carries the value
    // across and keeps the name readable.
    copy.m_value = 7;
    EXPECT_EQ(erl.m_value, 0u);
    erl = copy;
    EXPECT_EQ(erl.m_value, 7u);
    EXPECT_TRUE(erl.m_name.equalsText("ErrorRecoveryLevel"));
    // markForSending leaves keys that carry an answer flag alone.
    iScsiKey flagged(g_iScsiKeyDefs[16]);
    flagged.m_state = KEY_ANSWER_IRRELEVANT;
    flagged.markForSending();
    EXPECT_EQ(flagged.m_state, uint32_t(KEY_ANSWER_IRRELEVANT));
}

} // namespace
