/*
 * Turns a failed command into SCSI sense data and gets it to the initiator by one of two ways.
 * Request_Complete picks key and code, then has Sense_BuildFixed write them into the request's own
 * buffer, or into a local one that SenseState keeps until take collects it. SenseState holds one
 * record, so a newer failure replaces an older one, and its mutex covers data and flag together.
 */
#include "sense.h"

#include <cstring>
#include <string>

#include "plugin_log.h"

namespace {

std::string operationName(const char* suffix)
{
    return std::string(Log_Module()) + suffix;
}

}  // namespace

bool Sense_BuildFixed(void* buffer, uint32_t length, uint8_t senseKey, uint8_t additionalSenseCode)
{
    if (buffer == nullptr || length < SSC_SENSE_LENGTH) {
        Log_Notice(operationName("_SscBuildErrorSense").c_str(), "Sense buffer too small (%u) !\n", length);
        return false;
    }
    auto* sense = static_cast<uint8_t*>(buffer);
    std::memset(sense, 0, length);
    sense[0] = 0x70;
    sense[2] = senseKey & 0x0F;
    // Byte 7 counts the bytes after itself: 18 gives 10. The length check above keeps the
    // subtraction from wrapping, and lengths over 263 are capped at 255 to fit the byte.
    sense[7] = static_cast<uint8_t>(length - 8 > 0xFF ? 0xFF : length - 8);
    sense[12] = additionalSenseCode;
    sense[13] = 0;
    return true;
}

void SenseState::store(const uint8_t data[SSC_SENSE_LENGTH])
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::memcpy(m_data, data, SSC_SENSE_LENGTH);
    m_pending = true;
}

void SenseState::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The old bytes stay in m_data; take looks at the flag before it copies them.
    m_pending = false;
}

bool SenseState::take(uint8_t out[SSC_SENSE_LENGTH])
{
    // Copy and reset happen under one lock, so two sessions asking at once cannot both receive the
    // same sense.
    std::lock_guard<std::mutex> guard(m_lock);
    bool was = m_pending;
    if (was)
        std::memcpy(out, m_data, SSC_SENSE_LENGTH);
    else
        std::memset(out, 0, SSC_SENSE_LENGTH);
    m_pending = false;
    return was;
}

bool SenseState::pending() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pending;
}

NTSTATUS Request_Complete(SSC_REQUEST_BLOCK* request, const CommandOutcome& outcome, SenseState& sense,
                          const char* operation)
{
    // An exact compare: once SENSE_VALID is added the value is 0x84, and a second call for the
    // same request would take the other branch.
    if (request->SscStatus == SSC_STATUS_ERROR) {
        uint8_t key = outcome.senseKey;
        uint8_t code = outcome.additionalSenseCode;
        // Without an explicit key, an additional code set by the command is discarded too.
        if (key == 0) {
            code = 0;
            if (outcome.status == STATUS_DEVICE_BUSY)
                key = SENSE_KEY_RECOVERED_ERROR;
            else if (outcome.status == STATUS_BUFFER_TOO_SMALL)
                key = SENSE_KEY_MEDIUM_ERROR;
            else
                key = SENSE_KEY_ILLEGAL_REQUEST;
        }
        // These conditions cover what Sense_BuildFixed checks, so its result can be ignored;
        // SENSE_VALID is only set after real data was written.
        if ((request->Flags & SSC_FLAG_NO_AUTOSENSE) == 0 && request->SenseLength >= SSC_SENSE_LENGTH &&
            request->SenseBuffer != nullptr) {
            Sense_BuildFixed(request->SenseBuffer, request->SenseLength, key, code);
            request->SscStatus |= SSC_STATUS_SENSE_VALID;
            request->ScsiStatus = SSC_SCSI_STATUS_CHECK_CONDITION;
            // The initiator gets this sense with the response, so an older pending one must not
            // turn up later.
            sense.clear();
        } else {
            uint8_t data[SSC_SENSE_LENGTH];
            Sense_BuildFixed(data, sizeof(data), key, code);
            sense.store(data);
        }
        Log_Notice(operation, "SscStatus==SSC_STATUS_ERROR, Status= 0x%X !\n", static_cast<unsigned>(outcome.status));
    } else {
        sense.clear();
    }
    Log_Exit(operation, outcome.status);
    return outcome.status;
}
