// Login, Text and SendTargets requests (RFC 3720 5.3, 10.10-10.13).
#include "login.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <strings.h>

#include "chap.h"
#include "connection.h"
#include "device.h"
#include "enginepriv.h"
#include "keys.h"
#include "loginpriv.h"
#include "server.h"
#include "session.h"
#include "target.h"
#include "task.h"

// Both Login handlers give this one mask to updateFromString for the request's keys and to
// createKeys for the answer, so a change here affects what is accepted as well as what is sent.
uint32_t loginKeyFilter(uint32_t csg, bool leader)
{
    return iScsiParams::stageFilter(csg) | (leader ? uint32_t(KEY_USAGE_LEADING_ONLY) : 0u) | KEY_USAGE_BY_TARGET;
}

namespace {

// The three readers split the flags byte of a Login request: CSG in bits 2 and 3, NSG in bits 0
// and 1, T on its own. Flags 0x87 mean CSG 1, NSG 3 and T set.
uint8_t requestCsg(const Bhs& pdu) { return uint8_t((pdu.flags() >> 2) & 3); }
uint8_t requestNsg(const Bhs& pdu) { return uint8_t(pdu.flags() & 3); }
bool requestTransit(const Bhs& pdu) { return (pdu.flags() & BHS_LOGIN_T) != 0; }

// The stage the target granted in its last Login Response: NSG when it let the initiator transit, else CSG.
uint8_t grantedStage(const Bhs& rsp)
{
    // A last response with flags 0x81 grants stage 1, because T is set and NSG is 1; flags 0x04
    // grant stage 1 too, this time from CSG.
    return (rsp.flags() & BHS_LOGIN_T) ? uint8_t(rsp.flags() & 3) : uint8_t((rsp.flags() >> 2) & 3);
}

// A key that is not in the list reads as empty text, so callers can compare the result without a
// null check.
const char* keyText(iScsiParams* params, const char* name, uint32_t sender)
{
    iScsiKey* key = params->findKey(name, sender);
    return key ? key->m_string.text() : "";
}

} // namespace

// ---- helpers shared by the two Login handlers ----

namespace {

// Reads what is left of the data segment before the task is handed to another thread, so that nothing of
// this request is touched once the task may be answered and reused.
uint32_t consumeRest(iScsiConnection* connection, const Bhs& pdu, uint32_t read)
{
    // The count is in padded bytes: a data segment of 10 bytes occupies 12, so after a refusal
    // with nothing read 12 are skipped, and after a full read none. Otherwise the next header
    // would be read from the middle of this data.
    const uint32_t padded = pdu.paddedDataSegmentLength();
    if (read < padded)
        read += connection->skipData(padded - read);
    return read;
}

// The first refusal stands: once the status class is nonzero, later calls change nothing, so a
// follow-up failure cannot hide the cause. Nothing is sent here; execLoginReq puts the pair into
// the response.
void refuse(iScsiTask& task, uint8_t statusClass, uint8_t detail)
{
    if (task.m_statusClass == 0) {
        task.m_statusClass = statusClass;
        task.m_statusDetail = detail;
    }
}

// Admission happens once the initiator is authenticated (or needs no authentication), so a peer that
// only knows a target's name cannot hold its sessions.
void admitIfAuthenticated(iScsiTask& task)
{
    iScsiSession* session = task.m_session;
    // A session without a target, such as a discovery session that named none, has nothing to
    // open. While authentication is unfinished nothing happens either, and handleLoginReq calls
    // again for the next accepted request in stage 0.
    if (task.m_statusClass != 0 || task.m_authState != AUTH_DONE || !session->m_target)
        return;
    iScsiServer* server = session->server();
    // The server lock is held to the end, so that the search for a rival session and openTarget
    // are one step towards other logins, which take the same lock.
    LockGuard guard(server->lock());
    iScsiTarget* target = session->m_target;
    // An earlier round may have admitted this session already; it must not be opened a second
    // time.
    if (target->holds(session))
        return;
    if (task.m_leader) {
        List& sessions = server->sessions();
        // The list is circular with the server's list object as its head, so the walk ends when it
        // is back at the head, at once if the list is empty.
        for (ListItem* item = sessions.m_next; item != &sessions; item = item->m_next) {
            auto* other = static_cast<iScsiSession*>(item);
            // A rival is another session with the same initiator name, compared without regard to
            // case, that already holds this target. A session that has only named the target does
            // not count.
            if (other != session && other->m_target == target && target->holds(other)
                && strcasecmp(other->m_initiatorName.text(), session->m_initiatorName.text()) == 0) {
                loginTaskLog(task, LLEVEL_ALWAYS, "Session reinstatement is not supported yet.");
                refuse(task, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
                return;
            }
        }
    }
    if (!session->openTarget()) {
        loginTaskLog(task, LLEVEL_ALWAYS, "*ERROR* Login request: failed while opening the device.");
        refuse(task, LOGIN_CLASS_TARGET_ERROR, LOGIN_DETAIL_OUT_OF_RESOURCES);
    }
}

// The response text and the stage decision of an accepted request.
void buildResponse(iScsiTask& task, const Bhs& pdu, uint32_t filter)
{
    bool complete = true;
    // The text goes straight into m_readData, which handleFirstLoginReq allocated with the same
    // ISCSI_KEY_TEXT_SIZE; the two sizes must stay equal.
    int written = task.m_params->createKeys(reinterpret_cast<char*>(bufferData(task.m_readData)), ISCSI_KEY_TEXT_SIZE,
                                            filter, &complete);
    if (written < 0) {
        // Too many keys to answer (for instance hundreds of unknown ones): the login cannot go on.
        loginTaskLog(task, LLEVEL_ALWAYS, "Login response does not fit into %u bytes.", ISCSI_KEY_TEXT_SIZE);
        refuse(task, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
        return;
    }
    // The buffer is used again in each round, so its size and the response length are both set to
    // what this round wrote.
    task.m_readLength = uint32_t(written);
    bufferSetSize(task.m_readData, uint32_t(written));

    // The answer starts out as staying in the stage: CSG 1 alone gives 0x04. If the request asks
    // for stage 3 and both conditions below hold, it becomes 0x87; otherwise the initiator has to
    // send another request in stage 1.
    const uint8_t csg = requestCsg(pdu);
    uint8_t flags = uint8_t(csg << 2);
    if (requestTransit(pdu)) {
        // Leaving a stage needs every offered key answered and, from any stage, a finished security stage.
        if (complete && task.m_authState == AUTH_DONE)
            flags = uint8_t(BHS_LOGIN_T | flags | requestNsg(pdu));
        else
            loginTaskLog(task, 1, "State transition postponed: authentication required or some key requires negotiation.");
    }
    task.m_rsp.setFlags(flags);
}

} // namespace

// Checks the header and receives the key text into m_writeData; parsing is left to the caller. The
// result is the number of data bytes taken from the connection, 0 for a refusal before reading,
// and the callers pass it to consumeRest.
uint32_t iScsiTask::recvLoginText(const Bhs& pdu)
{
    if (!pdu.immediate() || (pdu.flags() & BHS_LOGIN_C)) {
        loginTaskLog(*this, LLEVEL_ALWAYS, "Login request: wrong I %d or C %d bit.", pdu.immediate() ? 1 : 0,
                     (pdu.flags() & BHS_LOGIN_C) ? 1 : 0);
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
        return 0;
    }
    // Byte 2 is VersionMax and byte 3 VersionMin; a request passes only when both are 0.
    if (pdu.u8(2) != 0 || pdu.u8(3) > pdu.u8(2)) {
        loginTaskLog(*this, LLEVEL_ALWAYS, "Login request: bad VersionMax %d.", pdu.u8(2));
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_UNSUPPORTED_VERSION);
        return 0;
    }
    const uint32_t length = pdu.dataSegmentLength();
    if (length > LOGIN_MAX_DATA_SEGMENT) {
        // Nothing is allocated for an unauthenticated peer's claim; the data segment is skipped.
        loginTaskLog(*this, LLEVEL_ALWAYS, "Login request: data segment of %u bytes is too long.", length);
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
        return 0;
    }
    // These are set only once the header has passed, so after an earlier refusal m_writeLength
    // says nothing about this request. The callers therefore test m_statusClass first.
    m_write = true;
    m_writeDone = 0;
    m_writeLength = length;
    // An empty data segment is no error: the callers see m_writeLength 0 and skip the parsing.
    if (length == 0)
        return 0;
    bufferAllocate(m_writeData, length, 0, 0);
    const uint32_t padded = uint32_t(padTo4(length));
    uint32_t read = m_connection->recvData(bufferData(m_writeData), padded);
    // After a short read the text is incomplete, and the refusal keeps the callers from parsing
    // it.
    if (read != padded)
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
    return read;
}

// Runs once per login, after the keys of the first request are in m_params, because it takes the
// names from there. It notes the initiator's name and the target in the session but does not open
// the target.
void iScsiTask::startLoginPhase(const Bhs& pdu)
{
    iScsiSession* session = m_session;
    iScsiServer* server = session->server();
    session->m_initiatorName.assignText(keyText(m_params, "InitiatorName", KEY_USAGE_BY_INITIATOR));
    const char* targetName = keyText(m_params, "TargetName", KEY_USAGE_BY_INITIATOR);
    const char* sessionType = keyText(m_params, "SessionType", KEY_USAGE_BY_INITIATOR);
    // A normal session must name its target in the first request; a discovery session may leave
    // the name out and then goes on without a target.
    if (std::strcmp(sessionType, "Normal") == 0 && *targetName == '\0') {
        loginTaskLog(*this, LLEVEL_ALWAYS, "Login request: wrong combination of TargetName '%s' and SessionType '%s'.",
                     targetName, sessionType);
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_MISSING_PARAMETER);
        return;
    }
    if (*targetName != '\0') {
        LockGuard guard(server->lock());
        iScsiTarget* target = server->findTarget(targetName);
        if (!target) {
            loginTaskLog(*this, LLEVEL_ALWAYS, "Login request: target '%s' does not exists.", targetName);
            refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_NOT_FOUND);
            return;
        }
        // Admission itself waits for the end of the security stage (admitIfAuthenticated).
        session->m_target = target;
    }
    // Bytes 14 and 15 hold the TSIH, 0 for a new session. Any other value ends in a refusal below,
    // since no second connection is admitted to a session; the search only decides which status
    // detail and log line the initiator's case gets.
    const uint16_t tsih = pdu.u16(14);
    if (tsih != 0) {
        LockGuard guard(server->lock());
        iScsiSession* found = nullptr;
        List& sessions = server->sessions();
        for (ListItem* item = sessions.m_next; item != &sessions; item = item->m_next) {
            auto* other = static_cast<iScsiSession*>(item);
            // TSIH and the six ISID bytes at offset 8 identify a session together. The session of
            // this very request is passed over.
            if (other != session && other->m_tsih == tsih && std::memcmp(other->m_isid, pdu.bytes + 8, 6) == 0) {
                found = other;
                break;
            }
        }
        if (!found) {
            loginTaskLog(*this, LLEVEL_ALWAYS, "Session does not exist.");
            refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_SESSION_DOES_NOT_EXIST);
            return;
        }
        // The session lock is taken inside the server lock. Code that needs both has to keep this
        // order, or two threads can deadlock.
        LockGuard sessionGuard(found->lock());
        if (session->m_target || !found->m_target)
            loginTaskLog(*this, LLEVEL_ALWAYS, "No more connections to this session allowed.");
        else
            loginTaskLog(*this, LLEVEL_ALWAYS, "The session exists but attached to a different target!.");
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
    }
}

// Starts a login: resets the task's negotiation state, marks the target's own offers, prepares the
// response header and processes the first request. After a refusal the later steps are passed
// over, but the task still goes to ISCSI_TASK_EXEC_LOGIN, where execLoginReq turns the status into
// an answer. m_params and m_readData outlive the call, because handleLoginReq works on them in the
// next rounds.
uint32_t iScsiTask::handleFirstLoginReq(const Bhs& pdu)
{
    LOGIN_ASSERT_TEXT(bufferSize(m_readData) == 0, "m_readData.size() == 0");
    LOGIN_ASSERT_TEXT(bufferSize(m_writeData) == 0, "m_writeData.size() == 0");
    LOGIN_ASSERT_TEXT(m_params == 0, "m_params == 0");
    iScsiSession* session = m_session;

    m_read = true;
    m_readDone = 0;
    m_readLength = 0;
    bufferAllocate(m_readData, ISCSI_KEY_TEXT_SIZE, 0, 0);
    m_statSn = 1;
    // TSIH 0 makes this the leading login of a new session. handleLoginReq holds later requests to
    // the same choice, and loginKeyFilter adds the leading-only keys by it.
    m_leader = pdu.u16(14) == 0;
    m_statusClass = m_statusDetail = 0;
    m_loginRounds = 0;
    m_authState = AUTH_SELECT;
    m_noSecrets = false;

    delete m_params;
    m_params = iScsiParams::allocateDefault(KEY_SCOPE_CONNECTION | KEY_SCOPE_SESSION);
    // These keys are marked as offers before the request is parsed, so the target's side is in
    // place when the initiator's values arrive.
    static const char* const offered[] = {"MaxRecvDataSegmentLength", "InitialR2T", "ImmediateData",
                                          "MaxBurstLength", "FirstBurstLength", "MaxOutstandingR2T",
                                          "DataPDUInOrder", "DataSequenceInOrder"};
    for (const char* name : offered) {
        if (iScsiKey* key = m_params->findKey(name, KEY_USAGE_BY_TARGET)) {
            // InitialR2T is offered as 0, which applyParams stores as false.
            if (key->m_name.equalsText("InitialR2T"))
                key->m_value = 0;
            key->m_state = KEY_STATE_OFFER;
        }
    }

    m_rsp.clear();
    m_rsp.setOpcode(ISCSI_OP_LOGIN_RSP);
    m_rsp.setItt(pdu.itt());
    // The ISID is kept in the session, where startLoginPhase of another login compares it, and is
    // echoed in the response. The TSIH is echoed too, until execLoginReq puts in the session's own
    // at the end of the login.
    std::memcpy(session->m_isid, pdu.bytes + 8, sizeof session->m_isid);
    std::memcpy(m_rsp.bytes + 8, session->m_isid, 6);
    m_rsp.setU16(14, pdu.u16(14));
    m_rsp.setU8(2, session->m_versionMax);
    m_rsp.setU8(3, session->m_versionActive);

    m_connection->doTransition(CONN_EV_LOGIN);

    const uint32_t read = recvLoginText(pdu);
    const uint8_t csg = requestCsg(pdu);
    const uint32_t filter = loginKeyFilter(csg, m_leader);
    if (m_statusClass == 0 && csg != 0 && csg != 1) {
        // A login starts in the security or the operational stage (RFC 3720 5.3).
        loginTaskLog(*this, LLEVEL_ALWAYS, "Login request: wrong current stage %d.", csg);
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
    }
    // The copy is made before the request's text is applied, so it still holds the target's
    // default AuthMethod. The negotiation below needs both: the target's side from the copy and
    // the received text from the list.
    iScsiKey authCopy(*m_params->findKey("AuthMethod", KEY_USAGE_BY_BOTH));
    if (m_statusClass == 0 && m_writeLength != 0
        && m_params->updateFromString(reinterpret_cast<const char*>(bufferData(m_writeData)), m_writeLength, filter) != 0) {
        loginTaskLog(*this, LLEVEL_ALWAYS, "Updating of parameters failed.");
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
    }
    if (m_statusClass == 0)
        startLoginPhase(pdu);
    if (m_statusClass == 0 && session->m_target) {
        iScsiServer* server = session->server();
        LockGuard guard(server->lock());
        // This is the same tag 1 that handleTextReq appends to the portal address, so discovery
        // and login name the same portal group.
        if (iScsiKey* tag = m_params->findKey("TargetPortalGroupTag", KEY_USAGE_BY_TARGET)) {
            tag->m_value = 1;
            tag->m_state = KEY_STATE_OFFER;
        }
        if (iScsiDevice* device = session->m_target->device()) {
            uint32_t limit = device->maxTransferLength();
            m_params->setBurstLimit(limit);
            for (const char* name : {"MaxBurstLength", "FirstBurstLength"}) {
                iScsiKey* key = m_params->findKey(name, KEY_USAGE_BY_BOTH);
                // With a device limit of 65536, a MaxBurstLength of 262144 is cut to 65536, while
                // a FirstBurstLength of 32768 stays. The cut comes after the parsing, so it covers
                // values that the initiator's text has changed.
                if (key && key->m_value > limit)
                    key->m_value = limit;
            }
        }
    }
    if (m_statusClass == 0) {
        iScsiServer* server = session->server();
        {
            LockGuard guard(server->lock());
            const char* deviceName = "";
            if (session->m_target && session->m_target->device())
                deviceName = session->m_target->device()->name().text();
            // The flag starts as true, and the first entry that applies to the device clears it;
            // an empty permission list therefore means that no secret is asked for.
            m_noSecrets = true;
            List& permissions = server->permissions();
            for (ListItem* item = permissions.m_next; item != &permissions; item = item->m_next) {
                if (static_cast<ChapEntry*>(item)->appliesTo(deviceName)) {
                    m_noSecrets = false;
                    break;
                }
            }
        }
        // With no secret to check against, the value and the allowed choices are both reduced to
        // None before the negotiation, so that it works from None alone.
        if (m_noSecrets) {
            authCopy.m_string.assignText("None");
            authCopy.m_allowed.assignText("None");
        }
        authCopy.m_state = KEY_STATE_OFFER;
        iScsiKey* auth = m_params->findKey("AuthMethod", KEY_USAGE_BY_BOTH);
        // Only a received AuthMethod is negotiated; without one the target's offer replaces the
        // key unchanged.
        bool received = auth->step() != KEY_STATE_IDLE && auth->m_received.length() > 0;
        if (received && m_params->negotiate(&authCopy, auth->m_received.text()) != 0) {
            loginTaskLog(*this, LLEVEL_ALWAYS, "Updating of 'AuthMethod' failed.");
            refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
        } else {
            *auth = authCopy;
            // A login may start in stage 1 and so pass over the security stage. If AuthMethod is
            // still open then, it is recorded as None and settled, and handleAuth runs on that
            // choice.
            if (csg != 0 && auth->step() != KEY_STATE_ANSWER && auth->step() != KEY_STATE_DONE) {
                auth->m_string.assignText("None");
                auth->m_state = KEY_STATE_DONE | KEY_VALUE_NONE;
            }
            // The order matters: admitIfAuthenticated acts on the m_authState that it finds after
            // handleAuth, and buildResponse may grant a new stage only if neither has refused.
            handleAuth();
            admitIfAuthenticated(*this);
            if (m_statusClass == 0)
                buildResponse(*this, pdu, filter);
        }
    }
    // Refused requests come through here as well, so that their unread data also leaves the
    // connection before the task changes hands.
    const uint32_t consumed = consumeRest(m_connection, pdu, read);
    setState(ISCSI_TASK_EXEC_LOGIN);
    return consumed;
}

// Continues a login that handleFirstLoginReq began, on the same task, with m_params, m_authState
// and the last response header carried over. Each request is checked against this state before its
// keys are applied.
uint32_t iScsiTask::handleLoginReq(const Bhs& pdu)
{
    if (!m_params) {
        // A Login request with another ITT while a login is under way: it has no key list to work on.
        loginTaskLog(*this, LLEVEL_ALWAYS, "Login request with ITT 0x%x during another login.", pdu.itt());
        // handleFirstLoginReq has not prepared this task, so the response header is built here,
        // with ITT, ISID and TSIH taken from the request.
        m_read = true;
        m_readDone = m_readLength = 0;
        m_statSn = 1;
        m_rsp.clear();
        m_rsp.setOpcode(ISCSI_OP_LOGIN_RSP);
        m_rsp.setItt(pdu.itt());
        std::memcpy(m_rsp.bytes + 8, pdu.bytes + 8, 6);
        m_rsp.setU16(14, pdu.u16(14));
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
        // The refusal needs no sequence numbers, and the login task ahead of it in CmdSN order would hold
        // it back from the 'exec' thread: it goes straight to the 'send' thread.
        const uint32_t consumed = consumeRest(m_connection, pdu, 0);
        execLoginReq();
        return consumed;
    }
    LOGIN_ASSERT_TEXT(m_read, "m_read");
    LOGIN_ASSERT_TEXT(bufferSize(m_readData) != 0 || m_readData.capacity != 0, "m_readData.size() != 0");
    LOGIN_ASSERT_TEXT(bufferSize(m_writeData) == 0, "m_writeData.size() == 0");

    m_statSn = 1;
    uint32_t read = 0;
    // Another kind of PDU is refused without a look at its data: read stays 0, and consumeRest
    // skips the whole segment.
    if (pdu.opcode() != ISCSI_OP_LOGIN_REQ) {
        loginTaskLog(*this, LLEVEL_ALWAYS, "Invalid opcode 0x%02x during login.", pdu.opcode());
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INVALID_DURING_LOGIN);
    } else {
        read = recvLoginText(pdu);
    }
    // The TSIH says whether the login starts a session or adds a connection; it cannot change within
    // one login (the initiator's value, not an invariant of this code).
    if (m_statusClass == 0 && m_leader != (pdu.u16(14) == 0)) {
        loginTaskLog(*this, LLEVEL_ALWAYS, "Login request: TSIH 0x%04x, but the login began with TSIH %s.",
                     pdu.u16(14), m_leader ? "0" : "other than 0");
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
    }
    // m_rsp still holds the flags of the previous response at this point, because buildResponse
    // replaces them only after the check. Clearing the header earlier would lose the granted
    // stage.
    const uint8_t csg = requestCsg(pdu);
    if (m_statusClass == 0 && csg != grantedStage(m_rsp)) {
        // Only the stage the target last granted may be negotiated: a request that claims a later one
        // would skip authentication.
        loginTaskLog(*this, LLEVEL_ALWAYS, "Login request: current stage %d, but stage %d was granted.", csg,
                     grantedStage(m_rsp));
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
    }
    const uint32_t filter = loginKeyFilter(csg, m_leader);
    if (m_statusClass == 0 && m_writeLength != 0
        && m_params->updateFromString(reinterpret_cast<const char*>(bufferData(m_writeData)), m_writeLength, filter) != 0) {
        loginTaskLog(*this, LLEVEL_ALWAYS, "Updating of parameters failed.");
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
    }
    if (m_statusClass == 0) {
        // Authentication and admission are steps of stage 0. In stage 1 they are not repeated, and
        // buildResponse goes by the m_authState reached before.
        if (csg == 0) {
            handleAuth();
            admitIfAuthenticated(*this);
        }
        if (m_statusClass == 0)
            buildResponse(*this, pdu, filter);
    }
    const uint32_t consumed = consumeRest(m_connection, pdu, read);
    setState(ISCSI_TASK_EXEC_LOGIN);
    return consumed;
}

// Finishes a round: turns the status and flags left by the handlers into a complete response
// header and passes the task on for sending. A refusal or the transit to stage 3 ends the login
// and deletes m_params; in between the list is kept for the next request.
void iScsiTask::execLoginReq()
{
    // The counter starts at 0 with the login, so the 100th round still passes and the 101st is
    // refused.
    if (++m_loginRounds > LOGIN_MAX_ROUNDS) {
        loginTaskLog(*this, LLEVEL_ALWAYS, "Infinite loop in parameter negotiations.");
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_INITIATOR_ERROR);
    }
    // The passage to full feature phase needs a finished security stage, whatever led here.
    if (m_statusClass == 0 && (m_rsp.flags() & BHS_LOGIN_T) && (m_rsp.flags() & 3) == 3 && m_authState != AUTH_DONE) {
        loginTaskLog(*this, LLEVEL_ALWAYS, "*ERROR* Authentication required.");
        refuse(*this, LOGIN_CLASS_INITIATOR_ERROR, LOGIN_DETAIL_AUTH_FAILURE);
    }
    m_rsp.setU8(36, m_statusClass);
    m_rsp.setU8(37, m_statusDetail);
    iScsiSession* session = m_session;
    if (m_statusClass != 0) {
        // The mask clears T and both stage fields, so 0x87 becomes 0x00 and a refused login grants
        // no stage.
        m_rsp.setFlags(uint8_t(m_rsp.flags() & 0x70));
        // The word at offset 4 holds the AHS and data segment lengths; it must be 0, because the
        // text is dropped below.
        m_rsp.setU32(4, 0);
        m_rsp.setStatSn(0);
        m_rsp.setExpCmdSn(0);
        m_rsp.setMaxCmdSn(0);
        m_readLength = 0;
        m_readData.release();
        delete m_params;
        m_params = nullptr;
    } else {
        m_rsp.setDataSegmentLength(m_readLength);
        // The session lock spans the three numbers, so that StatSN and the CmdSN window in one
        // header belong together.
        LockGuard guard(session->lock());
        m_rsp.setStatSn(m_connection->takeStatSn(m_statSn));
        m_rsp.setExpCmdSn(session->tasks().expCmdSn());
        m_rsp.setMaxCmdSn(session->tasks().maxCmdSn());
        if (m_rsp.flags() & BHS_LOGIN_T) {
            const int current = (m_rsp.flags() >> 2) & 3, next = m_rsp.flags() & 3;
            loginTaskLog(*this, 0, "The end of stage %d, next stage is %d.", current, next);
            // Stage 3 is the full feature phase. The session's own TSIH goes out if this is its
            // only connection, and the agreed values are applied before the list that holds them
            // is deleted.
            if (next == 3) {
                if (session->connections().count() == 1)
                    m_rsp.setU16(14, session->m_tsih);
                m_connection->doTransition(CONN_EV_LOGIN_ACCEPT);
                m_connection->applyParams(m_params);
                delete m_params;
                m_params = nullptr;
            }
        }
    }
    setState(ISCSI_TASK_SEND_LOGIN_RSP);
}

// Copies the outcome of the negotiation into the session and the connection. execLoginReq calls it
// with the session lock held and deletes the list right afterwards, so plain values are stored and
// no pointers into it.
void iScsiConnection::applyParams(iScsiParams* params)
{
    iScsiSession* session = m_session;
    // A key missing from the list counts as 0, which the yes/no settings below read as false.
    auto value = [params](const char* name, uint32_t sender = KEY_USAGE_BY_BOTH) -> uint32_t {
        iScsiKey* key = params->findKey(name, sender);
        return key ? key->m_value : 0;
    };
    iScsiKey* type = params->findKey("SessionType", KEY_USAGE_BY_BOTH);
    session->m_discovery = type && type->m_string.equalsText("Discovery");
    // A discovery session is held to one connection, whatever was negotiated.
    session->m_maxConnections = session->m_discovery ? 1 : uint16_t(value("MaxConnections"));
    session->m_initialR2T = value("InitialR2T") != 0;
    session->m_immediateData = value("ImmediateData") != 0;
    session->m_maxBurstLength = value("MaxBurstLength");
    session->m_firstBurstLength = value("FirstBurstLength");
    session->m_defaultTime2Wait = uint16_t(value("DefaultTime2Wait"));
    session->m_defaultTime2Retain = uint16_t(value("DefaultTime2Retain"));
    session->m_maxOutstandingR2T = uint16_t(value("MaxOutstandingR2T"));
    session->m_dataPduInOrder = value("DataPDUInOrder") != 0;
    session->m_dataSequenceInOrder = value("DataSequenceInOrder") != 0;
    session->m_errorRecoveryLevel = uint8_t(value("ErrorRecoveryLevel"));
    setDigests(false, false);
    // Each side declares this length for itself, so the entry sent by the initiator is the one to
    // take: it limits what the target may send.
    setMaxRecvDataSegmentLength(value("MaxRecvDataSegmentLength", KEY_USAGE_BY_INITIATOR));
}

// Answers a Text request in a single response. Only text that begins with SendTargets gets
// content. No exec step is needed, so the task goes straight to ISCSI_TASK_SEND_TEXT_RSP.
uint32_t iScsiTask::handleTextReq(const Bhs& pdu)
{
    LOGIN_ASSERT_TEXT(state() == ISCSI_TASK_CREATED, "state() == ISCSI_TASK_CREATED");
    LOGIN_ASSERT_TEXT(bufferSize(m_readData) == 0, "m_readData.size() == 0");
    LOGIN_ASSERT_TEXT(bufferSize(m_writeData) == 0, "m_writeData.size() == 0");
    LOGIN_ASSERT_TEXT(m_params == 0, "m_params == 0");
    const uint32_t length = pdu.dataSegmentLength();
    if (length > TARGET_MAX_RECV_DATA_SEGMENT) {
        // Beyond what the target declared it receives: refused before anything is allocated.
        loginTaskLog(*this, LLEVEL_ALWAYS, "Text request: data segment of %u bytes is too long.", length);
        const uint32_t consumed = consumeRest(m_connection, pdu, 0);
        handleUnknown(pdu, 0x09);
        return consumed;
    }
    m_read = true;
    m_readDone = 0;
    m_readLength = 0;
    bufferAllocate(m_readData, ISCSI_KEY_TEXT_SIZE, 0, 0);
    m_write = true;
    m_writeDone = 0;
    m_writeLength = length;
    uint32_t read = 0;
    if (length > 0) {
        bufferAllocate(m_writeData, length, 0, 0);
        read = m_connection->recvData(bufferData(m_writeData), uint32_t(padTo4(length)));
    }
    m_statSn = 1;
    m_rsp.clear();
    m_rsp.setOpcode(ISCSI_OP_TEXT_RSP);
    m_rsp.setItt(pdu.itt());
    // The reserved tag 0xffffffff and the F flag tell the initiator that the answer is complete
    // and no further request has to fetch a rest.
    m_rsp.setTtt(0xffffffff);
    m_rsp.setFlags(BHS_FLAG_F);

    const char* text = reinterpret_cast<const char*>(bufferData(m_writeData));
    // The value begins at offset 12, behind the 11 letters and a separator, so shorter text cannot
    // hold one. After a short read the key is treated as absent.
    if (length >= 12 && read >= length && std::memcmp(text, "SendTargets", 11) == 0) {
        // For the 16 bytes of SendTargets=All with its closing zero, strnlen looks at 4 bytes and
        // finds 3. It stops at the end of the segment if there is no zero, which is why the copy
        // gets a terminator of its own.
        size_t valueLength = strnlen(text + 12, length - 12);
        char* value = new char[valueLength + 1];
        std::memcpy(value, text + 12, valueLength);
        value[valueLength] = '\0';
        // The portal this connection reached, so that initiators that need TargetAddress find the target.
        char portal[64] = {};
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        // Only an IPv4 socket yields a portal text; in other cases portal stays empty and
        // sendTargets is given a null pointer.
        if (getsockname(m_connection->m_socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0
            && local.sin_family == AF_INET) {
            char address[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
            std::snprintf(portal, sizeof portal, "%s:%u,1", address, unsigned(ntohs(local.sin_port)));
        }
        iScsiServer* server = m_session->server();
        LockGuard guard(server->lock());
        m_readLength = server->sendTargets(m_session, value, reinterpret_cast<char*>(bufferData(m_readData)),
                                           ISCSI_KEY_TEXT_SIZE, portal[0] ? portal : nullptr);
        delete[] value;
    }
    // Without SendTargets m_readLength is still 0 here, and the response carries no text.
    bufferSetSize(m_readData, m_readLength);
    const uint32_t consumed = consumeRest(m_connection, pdu, read);
    setState(ISCSI_TASK_SEND_TEXT_RSP);
    return consumed;
}
