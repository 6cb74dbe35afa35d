// Fixed-format sense data and the common completion of a failed request.
#pragma once

#include <cstdint>
#include <mutex>

#include "ssc_port.h"

constexpr uint8_t SENSE_KEY_NO_SENSE = 0x0;
constexpr uint8_t SENSE_KEY_RECOVERED_ERROR = 0x1;
constexpr uint8_t SENSE_KEY_NOT_READY = 0x2;
constexpr uint8_t SENSE_KEY_MEDIUM_ERROR = 0x3;
constexpr uint8_t SENSE_KEY_ILLEGAL_REQUEST = 0x5;
constexpr uint8_t SENSE_KEY_UNIT_ATTENTION = 0x6;
constexpr uint8_t SENSE_ASC_INVALID_FIELD_IN_CDB = 0x24;

// Fixed format, current error: the whole buffer zeroed, byte 0 0x70, byte 2 the key, byte 7 length - 8,
// byte 12 the additional sense code. A buffer shorter than 18 bytes is refused (false, nothing written).
bool Sense_BuildFixed(void* buffer, uint32_t length, uint8_t senseKey, uint8_t additionalSenseCode);

// Sense data kept by a device for the next REQUEST SENSE; shared by the device's sessions.
class SenseState {
public:
    void store(const uint8_t data[SSC_SENSE_LENGTH]);
    void clear();
    // Copies the pending data (or zeros when none) into out and clears the pending flag.
    bool take(uint8_t out[SSC_SENSE_LENGTH]);
    bool pending() const;

private:
    mutable std::mutex m_lock;
    bool m_pending = false;
    uint8_t m_data[SSC_SENSE_LENGTH] = {};
};

// What a command left besides the request block: its status result and an explicit sense.
struct CommandOutcome {
    NTSTATUS status = STATUS_SUCCESS;
    uint8_t senseKey = 0;           // 0: derive from the status
    uint8_t additionalSenseCode = 0;
};

// The end of a direct-access dispatch. With SscStatus SSC_STATUS_ERROR: the sense key is the explicit
// one, or 1 for STATUS_DEVICE_BUSY, 3 for STATUS_BUFFER_TOO_SMALL, 5 otherwise (code 0 then); the sense
// goes to the request's buffer (CHECK CONDITION, SENSE_VALID) unless autosense is off or the buffer is
// short, else it is kept in sense for REQUEST SENSE. Any other outcome clears the pending sense.
// Returns outcome.status.
NTSTATUS Request_Complete(SSC_REQUEST_BLOCK* request, const CommandOutcome& outcome, SenseState& sense,
                          const char* operation);
