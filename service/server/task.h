// One admitted PDU's work: a slot of the session's task list (iScsiTaskList).
//
// A task is worked on by one thread at a time, handed over by its state: the 'recv' thread while m_event
// is set (the task may take a PDU), the session's 'exec' thread after a state with a bit of 0x30, the
// connection's 'send' thread after a state with a bit of 0x708. setState() takes the session lock, stores
// the state and wakes the thread that acts next. Every field below is guarded by the session lock while
// another thread may look at it; otherwise it belongs to the thread that holds the task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/uio.h>

#include "bhs.h"
#include "buffer.h"
#include "list.h"

class iScsiSession;
class iScsiConnection;
class iScsiParams;

enum iScsiTaskState : uint32_t {
    ISCSI_TASK_UNUSED = 0,
    ISCSI_TASK_CREATED = 1,
    ISCSI_TASK_IN_LOGIN = 2,
    ISCSI_TASK_WAIT_4_UNSOLICITED = 3,
    ISCSI_TASK_WAIT_4_SOLICITED = 4,
    ISCSI_TASK_SEND_R2T = 0x8,
    ISCSI_TASK_EXEC_LOGOUT = 0x10,
    ISCSI_TASK_EXEC_SCSI = 0x20,
    ISCSI_TASK_EXEC_LOGIN = 0x30,
    ISCSI_TASK_SEND_NOP_IN = 0x100,
    ISCSI_TASK_SEND_TM_RSP = 0x200,
    ISCSI_TASK_SEND_TEXT_RSP = 0x300,
    ISCSI_TASK_SEND_REJECT = 0x400,
    ISCSI_TASK_SEND_LOGOUT_RSP = 0x500,
    ISCSI_TASK_SEND_SCSI_RSP = 0x600,
    ISCSI_TASK_SEND_LOGIN_RSP = 0x700,
    ISCSI_TASK_COMPLETED = 0x1000,
};

// Masks over the state bits.
constexpr uint32_t ISCSI_TASK_MASK_TAKES_PDU = 0x1007;  // m_event is set
constexpr uint32_t ISCSI_TASK_MASK_EXEC = 0x30;         // ready for the 'exec' thread
constexpr uint32_t ISCSI_TASK_MASK_SEND = 0x708;        // ready for the 'send' thread
constexpr uint32_t ISCSI_TASK_MASK_PENDING = 0x37;      // waits for a PDU or for execution
constexpr uint32_t ISCSI_TASK_MASK_EXECUTED = 0x1700;   // execution is over

constexpr size_t ISCSI_SENSE_SIZE = 18;

// Set while the task may take a PDU; waited on alone by the 'recv' thread, so a mutex and condition
// variable stand in for a kernel event (80 and more per session).
class TaskEvent {
public:
    void set();
    void reset();
    bool isSet();
    void wait();
    // Waits up to the time; true when set.
    bool waitFor(uint32_t milliseconds);
private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_set = true;                  // created set
};

class iScsiTask : public ListItem {
public:
    iScsiTask();
    ~iScsiTask() override;
    iScsiTask(const iScsiTask&) = delete;
    iScsiTask& operator=(const iScsiTask&) = delete;

    uint32_t state() const { return m_state; }
    void setState(uint32_t state);
    iScsiSession* session() const { return m_session; }
    iScsiConnection* connection() const { return m_connection; }
    uint32_t itt() const { return m_itt; }
    uint32_t cmdSn() const { return m_cmdSn; }
    bool immediate() const { return m_immediate; }

    // 'recv' thread: routes a received PDU by the connection's state; consumes the whole data segment.
    void handlePdu(const Bhs& pdu);
    // 'exec' thread: EXEC_LOGOUT, EXEC_SCSI or EXEC_LOGIN.
    void execute();

    // 'send' thread, for a state with a bit of 0x708, under the session lock.
    size_t sendBufsCount();
    iovec* sendFillBufs(iovec* bufs);
    // 'send' thread after the send, without the session lock.
    void sendComplete();

    // Response helpers.
    void fillSequenceNumbers();
    iovec* fillResponseBufs(iovec* bufs);
    void setSenseData(const uint8_t* sense, size_t length);
    void setSense(uint8_t senseKey, uint8_t asc, uint8_t ascq);

    // Login and text (login code).
    uint32_t handleFirstLoginReq(const Bhs& pdu);
    uint32_t handleLoginReq(const Bhs& pdu);
    uint32_t recvLoginText(const Bhs& pdu);
    void startLoginPhase(const Bhs& pdu);
    void handleAuth();
    void execLoginReq();
    uint32_t handleTextReq(const Bhs& pdu);

    // SCSI commands and data transfer.
    uint32_t handleScsiCmd(const Bhs& pdu);
    uint32_t handleDataOut(const Bhs& pdu);
    void prepareR2T();
    // After the data of a SCSI Command or Data-Out: wait for more, ask for more (R2T) or execute.
    void nextWriteState(bool final);
    void execScsiCmd();
    uint32_t dataInPdusCount();
    iovec* prepareDataIn(iovec* bufs);
    iovec* prepareCmdRsp(iovec* bufs);

    // NOP, logout, task management, SNACK and reject.
    uint32_t handleNopOut(const Bhs& pdu);
    uint32_t handleLogoutReq(const Bhs& pdu);
    void execLogoutReq();
    uint32_t handleTaskMgmtCmd(const Bhs& pdu);
    uint32_t handleSnack(const Bhs& pdu);
    uint32_t handleUnknown(const Bhs& pdu, uint8_t reason);
    // The assertion lines every request handler starts with.
    void checkFreshRequest(bool checkState);

    // Whether a Data-Out may be handed to this task (it waits for data or is about to), checked by
    // admission under the session lock.
    bool takesDataOut() const;

    // --- fields (see the class comment for who may touch them) ---
    uint32_t m_state = ISCSI_TASK_UNUSED;
    bool m_immediate = false;
    Bhs m_rsp{};                        // the response header the task sends
    uint32_t m_itt = 0;
    uint32_t m_cmdSn = 0;
    uint32_t m_statSn = 0;              // 0 or 1: the StatSN advance of the status-carrying PDU
    uint32_t m_ttt = 0;
    uint8_t m_lun[8] = {};
    uint8_t m_cdb[16] = {};
    bool m_read = false;
    bool m_write = false;
    uint8_t m_attributes = 0;
    uint32_t m_readLength = 0;          // expected read length, or the data segment of another response
    uint32_t m_readDone = 0;
    Buffer m_readData{};
    uint32_t m_writeLength = 0;
    uint32_t m_writeDone = 0;
    Buffer m_writeData{};
    uint32_t m_dataSn = 0;
    uint32_t m_r2tSn = 0;
    uint8_t m_scsiStatus = 0;
    uint16_t m_senseLength = 0;         // at most 18
    uint8_t m_sense[ISCSI_SENSE_SIZE] = {};
    uint8_t m_rspCode = 0;
    bool m_leader = false;
    uint8_t m_statusClass = 0;
    uint8_t m_statusDetail = 0;
    iScsiParams* m_params = nullptr;    // owned
    uint32_t m_loginRounds = 0;
    bool m_noSecrets = false;
    uint32_t m_authState = 0;
    uint8_t m_challenge[32] = {};
    iScsiSession* m_session = nullptr;
    iScsiConnection* m_connection = nullptr;
    TaskEvent m_event;

    // The command is answered with the sense in m_sense without running the device (length beyond the
    // device's limit, Data-Out outside the buffer); set by the 'recv' thread before EXEC_SCSI.
    bool m_refused = false;
    // The status rode in the last Data-In PDU of this send ('send' thread).
    bool m_statusSent = false;
    // SenseLength (2 bytes, big-endian), the sense bytes and the padding of a SCSI Response.
    uint8_t m_senseSegment[2 + ISCSI_SENSE_SIZE + 4] = {};

    // Clears the per-command fields when the slot is allocated (iScsiTaskList::allocateTask).
    void resetForAllocation(uint32_t cmdSn, bool immediate, uint32_t itt);
    static const uint8_t s_zeros[4];
};
