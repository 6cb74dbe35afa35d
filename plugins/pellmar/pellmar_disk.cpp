/*
 * Answers SCSI requests for one image-backed disk and keeps sessions from disturbing the one that
 * has reserved it. A request reaches intercept, which asks m_reservation how the request's session
 * relates to the holder and then reports a conflict, passes RESERVE and RELEASE on to
 * reserveOrRelease, or returns false to let the command go on. Sector transfers go to the
 * DiskFile, whose DiskResult is translated to an NTSTATUS. When a session ends, unregisterSession
 * drops a reservation it still holds.
 */
#include "pellmar_disk.h"

#include "inquiry_id.h"
#include "plugin_log.h"
#include "settings.h"

namespace pellmar {
namespace {

constexpr const char kDispatch[] = "Pellmar_SscDispatch";

// Unsuccessful shares the return below the switch, so a value outside the enumerators would also
// end as a failure and not as success.
NTSTATUS toStatus(DiskResult result)
{
    switch (result) {
    case DiskResult::Ok: return STATUS_SUCCESS;
    case DiskResult::InvalidParameter: return STATUS_INVALID_PARAMETER;
    case DiskResult::NoMemory: return STATUS_NO_MEMORY;
    case DiskResult::Unsuccessful: break;
    }
    return STATUS_UNSUCCESSFUL;
}

const DirectAccessTexts kTexts = {
    kDispatch,
    "(0x%X), CDB: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n",
    "SSC_FUNCTION_EXECUTE_SCSI, SCSIOP_XXX function (0x%X) not supported\n",
    STATUS_SUCCESS,
};

// Both the ISID and the TSIH go into the key: two sessions with the same ISID but different TSIHs
// are different holders.
SessionKey keyOf(const SSC_SESSION_ID& session)
{
    SessionKey key;
    std::copy(std::begin(session.Isid), std::end(session.Isid), key.isid.begin());
    key.tsih = session.Tsih;
    return key;
}

// A conflict is a SCSI status of a request that was delivered properly, so SscStatus stays
// success, no data is counted and the outcome goes back to its defaults.
void setConflict(SSC_REQUEST_BLOCK* request, CommandOutcome& outcome)
{
    request->SscStatus = SSC_STATUS_SUCCESS;
    request->ScsiStatus = SSC_SCSI_STATUS_RESERVATION_CONFLICT;
    request->TransferLength = 0;
    outcome = CommandOutcome{};
}

}  // namespace

const LogSink& pluginLog()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const LogSink sink = [](LogKind kind, const char* operation, const std::string& text) {
        switch (kind) {
        // The text is passed as an argument of "%s" because it can contain file names; a '%' in
        // one would otherwise be read as a format directive.
        case LogKind::Error: Log_Error(operation, "%s", text.c_str()); break;
        case LogKind::Notice: Log_Notice(operation, "%s", text.c_str()); break;
        case LogKind::Detail: Log_Detail(operation, "%s", text.c_str()); break;
        }
    };
    return sink;
}

PellmarDisk::PellmarDisk(std::unique_ptr<DiskFile> file) : DirectAccessDevice(kTexts), m_file(std::move(file))
{
    // The sector count comes from m_file, as the file parameter has already been moved from and is
    // null here.
    Inquiry_BuildDirectAccess(m_inquiry, defaultProductId(m_file->sectors()).c_str(), "Pellmar_BuildInquiry");
}

NTSTATUS PellmarDisk::readSectors(uint64_t first, uint32_t count, void* buffer, uint64_t bufferSize)
{
    return toStatus(m_file->readSectors(first, count, buffer, bufferSize, pluginLog()));
}

NTSTATUS PellmarDisk::writeSectors(uint64_t first, uint32_t count, const void* buffer, uint64_t bufferSize)
{
    return toStatus(m_file->writeSectors(first, count, buffer, bufferSize, pluginLog()));
}

bool PellmarDisk::intercept(SSC_REQUEST_BLOCK* request, void*, CommandOutcome& outcome)
{
    // Zeroed so that keyOf reads defined bytes even when the request carries no session id; that
    // key is then not used.
    SSC_SESSION_ID session{};
    bool hasSession = SscContext_GetSessionId(request->Context, &session);
    SessionKey key = keyOf(session);
    const uint8_t op = request->Cdb[0];
    // A null key gives None and not Other, so the conflict list below does not apply to a request
    // without a session.
    ReservationState state = m_reservation.stateFor(hasSession ? &key : nullptr);
    if (state == ReservationState::Other) {
        // RELEASE is left out of this list on purpose of the protocol: it reaches
        // reserveOrRelease, which answers another session with good status and changes nothing.
        switch (op) {
        case SCSIOP_TEST_UNIT_READY:
        case SCSIOP_RESERVE_UNIT:
        case SCSIOP_MODE_SENSE:
        case SCSIOP_READ:
        case SCSIOP_WRITE:
        case SCSIOP_VERIFY:
            setConflict(request, outcome);
            return true;
        // The mask keeps the upper four bits and the start bit. 0x01 and 0x03 both give 1 and
        // pass; 0x00 (stop) and 0x11 (start with a power condition) conflict.
        case SCSIOP_START_STOP_UNIT:
            // A start without a power condition is allowed to everybody.
            if ((request->Cdb[4] & 0xF1) != 1) {
                setConflict(request, outcome);
                return true;
            }
            break;
        default: break;
        }
    }
    if (op == SCSIOP_RESERVE_UNIT || op == SCSIOP_RELEASE_UNIT) {
        reserveOrRelease(request, hasSession ? &session : nullptr, outcome);
        return true;
    }
    return false;
}

void PellmarDisk::reserveOrRelease(SSC_REQUEST_BLOCK* request, const SSC_SESSION_ID* session,
                                   CommandOutcome& outcome)
{
    const bool reserve = request->Cdb[0] == SCSIOP_RESERVE_UNIT;
    Log_Detail(kDispatch, reserve ? "SCSIOP_RESERVE_UNIT...\n" : "SCSIOP_RELEASE_UNIT...\n");
    request->TransferLength = 0;
    // Third-party reservations are not supported; a request from no session cannot hold one.
    if ((request->Cdb[1] & 0x01) != 0 || session == nullptr) {
        Request_SetFailed(request);
        outcome = CommandOutcome{STATUS_INVALID_DEVICE_REQUEST, SENSE_KEY_ILLEGAL_REQUEST,
                                 SENSE_ASC_INVALID_FIELD_IN_CDB};
        return;
    }
    const SessionKey key = keyOf(*session);
    outcome = CommandOutcome{};
    if (reserve) {
        // The state is tested again under the reservation's lock, since another session may have
        // reserved the disk after intercept looked.
        if (m_reservation.reserve(key) == ReservationState::Other) {
            setConflict(request, outcome);
            return;
        }
        Log_Detail(kDispatch, "SCSIOP_RESERVE_UNIT - set reservation for ISID: %02x%02x%02x%02x%02x%02x TSIH: %04x.\n",
                   key.isid[0], key.isid[1], key.isid[2], key.isid[3], key.isid[4], key.isid[5], key.tsih);
    } else {
        // Read before the release and under a separate hold of the lock, so it serves the log line
        // alone; the state returned by release decides what happened.
        SessionKey holder;
        bool held = m_reservation.holder(holder);
        switch (m_reservation.release(key)) {
        case ReservationState::Free: Log_Detail(kDispatch, "SCSIOP_RELEASE_UNIT - LU is not reserved.\n"); break;
        case ReservationState::Own: Log_Detail(kDispatch, "SCSIOP_RELEASE_UNIT - release reservation.\n"); break;
        // In SCSI-2 a release by a session that is not the holder is no error, so this case still
        // ends in good status below.
        default:
            if (held)
                Log_Detail(kDispatch,
                           "SCSIOP_RELEASE_UNIT - LU is reserved by session ISID: %02x%02x%02x%02x%02x%02x TSIH: "
                           "%04x.\n",
                           holder.isid[0], holder.isid[1], holder.isid[2], holder.isid[3], holder.isid[4],
                           holder.isid[5], holder.tsih);
            break;
        }
    }
    Request_SetGood(request, 0);
}

NTSTATUS PellmarDisk::unregisterSession(const SSC_SESSION_ID* session)
{
    if (session == nullptr)
        return STATUS_SUCCESS;
    SessionKey key = keyOf(*session);
    // Without this step the reservation would outlive its session, and other sessions would go on
    // getting conflicts with no holder left to release it.
    if (m_reservation.sessionEnded(key))
        Log_Error("Pellmar_UnregisterSession",
                  "Session (ISID: %02x%02x%02x%02x%02x%02x, TSIH: %04x) is terminated before reservation has been "
                  "released.",
                  key.isid[0], key.isid[1], key.isid[2], key.isid[3], key.isid[4], key.isid[5], key.tsih);
    return STATUS_SUCCESS;
}

}  // namespace pellmar
