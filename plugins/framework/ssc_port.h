// The device plug-in interface: the records, status codes and the nine SscPort_ exports shared by the
// service and every plug-in library.
//
// The records keep the field order of the interface; on LP64 pointer-sized fields are real pointers,
// so offsets differ from a 32-bit build and every size field holds sizeof of the record here. Integers
// are in host byte order unless a field says otherwise.
//
// Arrays of SSC_PARAMETER cross in two forms: counted (pointer and count, no terminator; what the
// service passes) and terminated (the last element has a null Name; what a plug-in returns).
//
// Buffer-size protocol of SscPort_EnumerateDevices and SscPort_GetDeviceInfo:
//   1. a null size pointer gives STATUS_INVALID_PARAMETER and nothing is written;
//   2. the size needed is sizeof(SSC_DEVICE_ENTRY) per device plus one terminating entry (enumerate),
//      or one entry for a known handle and 0 with STATUS_NOT_FOUND for an unknown one (device info);
//   3. a smaller size gives STATUS_BUFFER_TOO_SMALL; a sufficient size with a null buffer gives
//      STATUS_INVALID_PARAMETER; otherwise the entries are written and the result is 0;
//   4. in every case but the first *size receives the size needed.
// Callers call once with a null buffer and size 0, accept 0 or STATUS_BUFFER_TOO_SMALL, allocate the
// size returned and call again.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- status codes --------------------------------------------------------------------------------

// Windows NT status: negative (bit 31 set) is a failure, 0 and other non-negative values success.
typedef int32_t NTSTATUS;

constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011u);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = static_cast<NTSTATUS>(0xC000007Bu);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225u);

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// ---- records --------------------------------------------------------------------------------------

// One option or device parameter. Value may point to an empty text, never null in a valid pair.
struct SSC_PARAMETER {
    const char* Name;
    const char* Value;
};

// One device as a plug-in describes it. The texts and the terminated Parameters array belong to the
// plug-in and stay valid until the next SscPort_Create or refreshing SscPort_EnumerateDevices.
struct SSC_DEVICE_ENTRY {
    const char* DeviceName;
    const SSC_PARAMETER* Parameters;
};

// Sub-record types of SSC_REQUEST_CONTEXT.
constexpr uint16_t SSC_CONTEXT_SESSION_ID = 0;
constexpr uint16_t SSC_CONTEXT_INITIATOR_ADDRESS = 1;

// One iSCSI session. Two sessions are the same when Isid and Tsih are equal; InitiatorName is not
// compared. InitiatorName is owned by the service, valid while the session lives, may be empty.
struct SSC_SESSION_ID {
    uint16_t Size;      // sizeof(SSC_SESSION_ID)
    uint16_t Type;      // SSC_CONTEXT_SESSION_ID
    uint8_t Isid[6];    // in login-request order
    uint16_t Tsih;      // host byte order
    const char* InitiatorName;
};

// The initiator's socket address as the connection accepted it (port and address in network order).
struct SSC_INITIATOR_ADDRESS {
    uint16_t Size;      // sizeof(SSC_INITIATOR_ADDRESS)
    uint16_t Type;      // SSC_CONTEXT_INITIATOR_ADDRESS
    sockaddr_in Address;
};

// Who sends a command: a walk of size-and-type tagged sub-records. The walk begins at
// SSC_CONTEXT_FIRST_OFFSET, advances by each sub-record's Size and stops at TotalSize; readers look
// sub-records up by Type (SscContext_Find), never by position, and skip unknown types.
struct SSC_REQUEST_CONTEXT {
    uint32_t TotalSize;     // sizeof(SSC_REQUEST_CONTEXT)
    uint32_t Reserved;      // 0; keeps the first sub-record pointer-aligned
    SSC_SESSION_ID SessionId;
    SSC_INITIATOR_ADDRESS InitiatorAddress;
};

constexpr uint32_t SSC_CONTEXT_FIRST_OFFSET = offsetof(SSC_REQUEST_CONTEXT, SessionId);

// SscStatus values.
constexpr uint8_t SSC_STATUS_SUCCESS = 1;       // completed; ScsiStatus holds the status
constexpr uint8_t SSC_STATUS_ERROR = 4;         // failed; ScsiStatus CHECK CONDITION with sense
constexpr uint8_t SSC_STATUS_BUSY = 5;          // BUSY, RESERVATION CONFLICT or TASK SET FULL
constexpr uint8_t SSC_STATUS_SENSE_VALID = 0x80; // added when sense data was written

// SCSI status bytes.
constexpr uint8_t SSC_SCSI_STATUS_GOOD = 0x00;
constexpr uint8_t SSC_SCSI_STATUS_CHECK_CONDITION = 0x02;
constexpr uint8_t SSC_SCSI_STATUS_CONDITION_MET = 0x04;
constexpr uint8_t SSC_SCSI_STATUS_BUSY = 0x08;
constexpr uint8_t SSC_SCSI_STATUS_RESERVATION_CONFLICT = 0x18;
constexpr uint8_t SSC_SCSI_STATUS_TASK_SET_FULL = 0x28;

// Flags.
constexpr uint32_t SSC_FLAG_NO_AUTOSENSE = 0x20;

// Size of the fixed-format sense data (response code 0x70) the service offers.
constexpr uint8_t SSC_SENSE_LENGTH = 18;

// One SCSI command for SscPort_Dispatch. The service zeroes the whole block before filling it.
struct SSC_REQUEST_BLOCK {
    uint16_t Length;            // in: sizeof(SSC_REQUEST_BLOCK)
    uint8_t SscStatus;          // out: SSC_STATUS_*, 0 on entry
    uint8_t ScsiStatus;         // out: SCSI status byte, 0 on entry
    uint8_t PathId;             // in: 0
    uint8_t TargetId;           // in: 0
    uint8_t Lun;                // in: always 0
    uint8_t Reserved1[3];
    uint8_t SenseLength;        // in: size of SenseBuffer (SSC_SENSE_LENGTH)
    uint8_t Reserved2;
    uint32_t Flags;             // in: SSC_FLAG_NO_AUTOSENSE or 0
    uint32_t TransferLength;    // in: size of the data buffer; out: bytes transferred
    uint32_t Reserved3;
    void* DataBuffer;           // in: the data argument of SscPort_Dispatch
    void* SenseBuffer;          // in: SenseLength bytes
    void* Reserved4;
    SSC_REQUEST_CONTEXT* Context; // in: who sends the command
    void* Reserved5;
    uint8_t Cdb[16];            // in: the CDB field of the SCSI Command PDU as received
};

// Called by a plug-in that completes through it exactly once per request, on the calling thread,
// before SscPort_Dispatch returns: the request, the three context values of SscPort_Dispatch, and 0.
typedef void (*SSC_COMPLETION_ROUTINE)(SSC_REQUEST_BLOCK* request, uintptr_t context1,
                                       uintptr_t context2, uintptr_t context3, uintptr_t reserved);

// Handle of one open device; 0 means none. Opaque to the service.
typedef uintptr_t SSC_HANDLE;

// ---- layout checks --------------------------------------------------------------------------------

static_assert(sizeof(SSC_PARAMETER) == 2 * sizeof(void*));
static_assert(sizeof(SSC_DEVICE_ENTRY) == 2 * sizeof(void*));
static_assert(offsetof(SSC_SESSION_ID, Isid) == 4 && offsetof(SSC_SESSION_ID, Tsih) == 10);
static_assert(offsetof(SSC_SESSION_ID, InitiatorName) % alignof(void*) == 0);
static_assert(sizeof(sockaddr_in) == 16 && offsetof(SSC_INITIATOR_ADDRESS, Address) == 4);
static_assert(sizeof(SSC_INITIATOR_ADDRESS) == 20);
static_assert(offsetof(SSC_REQUEST_CONTEXT, InitiatorAddress) ==
              SSC_CONTEXT_FIRST_OFFSET + sizeof(SSC_SESSION_ID));
static_assert(sizeof(SSC_REQUEST_CONTEXT) <= UINT16_MAX);
static_assert(offsetof(SSC_REQUEST_BLOCK, SscStatus) == 2 && offsetof(SSC_REQUEST_BLOCK, ScsiStatus) == 3);
static_assert(offsetof(SSC_REQUEST_BLOCK, Lun) == 6 && offsetof(SSC_REQUEST_BLOCK, SenseLength) == 10);
static_assert(offsetof(SSC_REQUEST_BLOCK, Flags) == 12 && offsetof(SSC_REQUEST_BLOCK, TransferLength) == 16);
static_assert(offsetof(SSC_REQUEST_BLOCK, DataBuffer) < offsetof(SSC_REQUEST_BLOCK, SenseBuffer));
static_assert(offsetof(SSC_REQUEST_BLOCK, SenseBuffer) < offsetof(SSC_REQUEST_BLOCK, Context));
static_assert(offsetof(SSC_REQUEST_BLOCK, Context) < offsetof(SSC_REQUEST_BLOCK, Cdb));
static_assert(sizeof(SSC_REQUEST_BLOCK) <= UINT16_MAX);
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(SSC_SESSION_ID) == 24 && sizeof(SSC_REQUEST_CONTEXT) == 56);
static_assert(offsetof(SSC_REQUEST_BLOCK, DataBuffer) == 24 && offsetof(SSC_REQUEST_BLOCK, Context) == 48);
static_assert(offsetof(SSC_REQUEST_BLOCK, Cdb) == 64 && sizeof(SSC_REQUEST_BLOCK) == 80);
#else
static_assert(sizeof(SSC_SESSION_ID) == 16 && sizeof(SSC_REQUEST_CONTEXT) == 40);
static_assert(offsetof(SSC_REQUEST_BLOCK, Cdb) == 44 && sizeof(SSC_REQUEST_BLOCK) == 60);
#endif

// ---- context helpers ------------------------------------------------------------------------------

// Fills a context with its two sub-records in the usual order.
inline void SscContext_Init(SSC_REQUEST_CONTEXT* context)
{
    std::memset(context, 0, sizeof(*context));
    context->TotalSize = sizeof(SSC_REQUEST_CONTEXT);
    context->SessionId.Size = sizeof(SSC_SESSION_ID);
    context->SessionId.Type = SSC_CONTEXT_SESSION_ID;
    context->InitiatorAddress.Size = sizeof(SSC_INITIATOR_ADDRESS);
    context->InitiatorAddress.Type = SSC_CONTEXT_INITIATOR_ADDRESS;
}

// Walks the sub-records of a context and copies the first one of `type` into out (at most outSize
// bytes, the rest of out zeroed). Stops at TotalSize and at a sub-record whose Size is shorter than
// its header or runs past the end. Sub-records need not be aligned. Returns whether one was found.
inline bool SscContext_Find(const SSC_REQUEST_CONTEXT* context, uint16_t type, void* out, size_t outSize)
{
    if (context == nullptr || out == nullptr)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(context);
    uint32_t total = context->TotalSize;
    uint32_t offset = SSC_CONTEXT_FIRST_OFFSET;
    while (offset <= total && total - offset >= 4u) {
        uint16_t size = 0;
        uint16_t subType = 0;
        std::memcpy(&size, bytes + offset, sizeof(size));
        std::memcpy(&subType, bytes + offset + 2, sizeof(subType));
        if (size < 4u || size > total - offset)
            break;
        if (subType == type) {
            std::memset(out, 0, outSize);
            std::memcpy(out, bytes + offset, size < outSize ? size : outSize);
            return true;
        }
        offset += size;
    }
    return false;
}

// Copies the session identifier of a context; InitiatorName stays as the service set it.
inline bool SscContext_GetSessionId(const SSC_REQUEST_CONTEXT* context, SSC_SESSION_ID* out)
{
    return SscContext_Find(context, SSC_CONTEXT_SESSION_ID, out, sizeof(*out));
}

inline bool SscContext_GetInitiatorAddress(const SSC_REQUEST_CONTEXT* context, SSC_INITIATOR_ADDRESS* out)
{
    return SscContext_Find(context, SSC_CONTEXT_INITIATOR_ADDRESS, out, sizeof(*out));
}

// Same session: Isid and Tsih equal.
inline bool SscSession_Equal(const SSC_SESSION_ID& a, const SSC_SESSION_ID& b)
{
    return std::memcmp(a.Isid, b.Isid, sizeof(a.Isid)) == 0 && a.Tsih == b.Tsih;
}

// ---- exports --------------------------------------------------------------------------------------

#define SSC_EXPORT extern "C" __attribute__((visibility("default")))

// Required: Init, EnumerateDevices, GetDeviceInfo, Create, Close, Dispatch. Optional: Done,
// RegisterSession, UnregisterSession.
SSC_EXPORT NTSTATUS SscPort_Init(const SSC_PARAMETER* parameters, uint32_t count);
SSC_EXPORT NTSTATUS SscPort_Done(void);
SSC_EXPORT NTSTATUS SscPort_EnumerateDevices(SSC_DEVICE_ENTRY* buffer, uint32_t* size, uint8_t refresh);
SSC_EXPORT NTSTATUS SscPort_GetDeviceInfo(SSC_HANDLE handle, SSC_DEVICE_ENTRY* buffer, uint32_t* size);
SSC_EXPORT NTSTATUS SscPort_Create(SSC_HANDLE* handle, const char* deviceName,
                                   const SSC_PARAMETER* parameters, uint32_t count);
SSC_EXPORT NTSTATUS SscPort_Close(SSC_HANDLE handle);
SSC_EXPORT NTSTATUS SscPort_Dispatch(SSC_HANDLE handle, SSC_REQUEST_BLOCK* request, void* data,
                                     SSC_COMPLETION_ROUTINE completion, uintptr_t context1,
                                     uintptr_t context2, uintptr_t context3);
SSC_EXPORT NTSTATUS SscPort_RegisterSession(SSC_HANDLE handle, const SSC_SESSION_ID* session);
SSC_EXPORT NTSTATUS SscPort_UnregisterSession(SSC_HANDLE handle, const SSC_SESSION_ID* session);

// Pointer types of the exports, for binding them with dlsym.
typedef NTSTATUS (*SSC_PORT_INIT)(const SSC_PARAMETER*, uint32_t);
typedef NTSTATUS (*SSC_PORT_DONE)(void);
typedef NTSTATUS (*SSC_PORT_ENUMERATE_DEVICES)(SSC_DEVICE_ENTRY*, uint32_t*, uint8_t);
typedef NTSTATUS (*SSC_PORT_GET_DEVICE_INFO)(SSC_HANDLE, SSC_DEVICE_ENTRY*, uint32_t*);
typedef NTSTATUS (*SSC_PORT_CREATE)(SSC_HANDLE*, const char*, const SSC_PARAMETER*, uint32_t);
typedef NTSTATUS (*SSC_PORT_CLOSE)(SSC_HANDLE);
typedef NTSTATUS (*SSC_PORT_DISPATCH)(SSC_HANDLE, SSC_REQUEST_BLOCK*, void*, SSC_COMPLETION_ROUTINE,
                                      uintptr_t, uintptr_t, uintptr_t);
typedef NTSTATUS (*SSC_PORT_REGISTER_SESSION)(SSC_HANDLE, const SSC_SESSION_ID*);
typedef NTSTATUS (*SSC_PORT_UNREGISTER_SESSION)(SSC_HANDLE, const SSC_SESSION_ID*);
