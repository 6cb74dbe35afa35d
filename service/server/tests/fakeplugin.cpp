// A plug-in for the engine's tests: devices named by the test, commands answered from knobs the test sets.
// Built three times: with all nine exports, without SscPort_Dispatch, and with only the six required.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ssc_port.h"

namespace {

// The handle given out for a device is its index in g_devices plus one, which leaves 0 to mean no
// device.
struct Device {
    std::string name;
    bool open = false;
};

// Guards the state below. It is not recursive, so setDevices leaves the locking to its callers.
std::mutex g_lock;
std::vector<Device> g_devices;
std::vector<SSC_DEVICE_ENTRY> g_entries;
// SscPort_GetDeviceInfo hands out a pointer into this vector, so a description is valid at most
// until the next such call.
std::vector<SSC_PARAMETER> g_info;
std::string g_initOptions;      // "name=value;" for every Init option, read back by the tests
int g_creates = 0, g_closes = 0, g_registers = 0, g_dispatches = 0;
uint32_t g_reportExtra = 0;     // Dispatch reports this many bytes more than it was given
uint32_t g_shortBy = 0;         // Dispatch delivers this many bytes fewer
bool g_sense = false;           // Dispatch returns CHECK CONDITION with sense
int32_t g_dispatchStatus = 0;
std::string g_infoShare;        // "share" pair of the device description, when set
std::string g_infoSessions;

// Replaces the list with comma-separated names and skips empty pieces: "a,,b" gives a and b. A
// null list leaves no devices, and the new ones all start closed. The caller holds g_lock.
void setDevices(const char* list)
{
    g_devices.clear();
    std::string s = list ? list : "";
    size_t i = 0;
    while (i < s.size()) {
        size_t e = s.find(',', i);
        // The last name has no comma behind it and runs to the end of the text.
        if (e == std::string::npos)
            e = s.size();
        if (e > i)
            g_devices.push_back(Device{s.substr(i, e - i)});
        i = e + 1;
    }
}

} // namespace

// The FakeSsc_ functions are exported under plain C names beside the SscPort_ ones, so they can be
// looked up in the loaded plug-in.
extern "C" __attribute__((visibility("default"))) void FakeSsc_SetDevices(const char* list)
{
    std::lock_guard<std::mutex> g(g_lock);
    setDevices(list);
}

// A negative status makes SscPort_Dispatch return it before touching the request; zero or above
// leaves the normal answer in place. The settings stay until the next call.
extern "C" __attribute__((visibility("default"))) void FakeSsc_SetBehaviour(uint32_t reportExtra, uint32_t shortBy,
                                                                            bool sense, int32_t status)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_reportExtra = reportExtra;
    g_shortBy = shortBy;
    g_sense = sense;
    g_dispatchStatus = status;
}

// A null or empty value leaves its pair out of the device description.
extern "C" __attribute__((visibility("default"))) void FakeSsc_SetSharing(const char* share, const char* sessions)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_infoShare = share ? share : "";
    g_infoSessions = sessions ? sessions : "";
}

// creates counts successful opens only, and dispatches includes those refused by a negative
// status. registers is a balance, since unregistering takes one off.
extern "C" __attribute__((visibility("default"))) void FakeSsc_Counts(int* creates, int* closes, int* registers,
                                                                      int* dispatches)
{
    std::lock_guard<std::mutex> g(g_lock);
    *creates = g_creates;
    *closes = g_closes;
    *registers = g_registers;
    *dispatches = g_dispatches;
}

// Points into g_initOptions itself, so the text holds only until the next SscPort_Init.
extern "C" __attribute__((visibility("default"))) const char* FakeSsc_InitOptions() { return g_initOptions.c_str(); }

SSC_EXPORT NTSTATUS SscPort_Init(const SSC_PARAMETER* parameters, uint32_t count)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_initOptions.clear();
    for (uint32_t i = 0; i < count; ++i) {
        g_initOptions += std::string(parameters[i].Name) + "=" + parameters[i].Value + ";";
        if (std::strcmp(parameters[i].Name, "devices") == 0)
            setDevices(parameters[i].Value);
    }
    // A second pass makes "fail" work wherever it stands: by now all options are recorded and the
    // device list is set, even though the start is refused.
    for (uint32_t i = 0; i < count; ++i)
        if (std::strcmp(parameters[i].Name, "fail") == 0)
            return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

#ifndef FAKE_SIX_ONLY
SSC_EXPORT NTSTATUS SscPort_Done(void) { return STATUS_SUCCESS; }
#endif

// Works in two calls: one with too small a size learns the bytes needed, the next brings a buffer
// of that size. The names point into g_devices, so they hold only until the list is replaced.
SSC_EXPORT NTSTATUS SscPort_EnumerateDevices(SSC_DEVICE_ENTRY* buffer, uint32_t* size, uint8_t)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!size)
        return STATUS_INVALID_PARAMETER;
    g_entries.clear();
    for (auto& d : g_devices)
        g_entries.push_back(SSC_DEVICE_ENTRY{d.name.c_str(), nullptr});
    // An entry with a null name ends the list, so two devices need room for three entries.
    g_entries.push_back(SSC_DEVICE_ENTRY{nullptr, nullptr});
    uint32_t need = uint32_t(g_entries.size() * sizeof(SSC_DEVICE_ENTRY));
    // Compared before *size is overwritten with the size needed.
    bool small = *size < need;
    *size = need;
    if (small)
        return STATUS_BUFFER_TOO_SMALL;
    if (!buffer)
        return STATUS_INVALID_PARAMETER;
    std::memcpy(static_cast<void*>(buffer), g_entries.data(), need);
    return STATUS_SUCCESS;
}

SSC_EXPORT NTSTATUS SscPort_GetDeviceInfo(SSC_HANDLE handle, SSC_DEVICE_ENTRY* buffer, uint32_t* size)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!size)
        return STATUS_INVALID_PARAMETER;
    // Handles start at 1, so with two devices 1 and 2 are valid and 3 is not found.
    if (handle == 0 || handle > g_devices.size()) {
        *size = 0;
        return STATUS_NOT_FOUND;
    }
    bool small = *size < sizeof(SSC_DEVICE_ENTRY);
    *size = sizeof(SSC_DEVICE_ENTRY);
    if (small)
        return STATUS_BUFFER_TOO_SMALL;
    if (!buffer)
        return STATUS_INVALID_PARAMETER;
    g_info.clear();
    g_info.push_back(SSC_PARAMETER{"size", "1048576"});
    if (!g_infoShare.empty())
        g_info.push_back(SSC_PARAMETER{"share", g_infoShare.c_str()});
    if (!g_infoSessions.empty())
        g_info.push_back(SSC_PARAMETER{"sessions", g_infoSessions.c_str()});
    g_info.push_back(SSC_PARAMETER{nullptr, nullptr});
    buffer[0].DeviceName = g_devices[handle - 1].name.c_str();
    // Taken after the last push_back, because growth would move the vector's storage.
    buffer[0].Parameters = g_info.data();
    return STATUS_SUCCESS;
}

// Opens a device by exact name. It can be open once at a time: a second call gives
// STATUS_DEVICE_BUSY until SscPort_Close, and an unknown name gives STATUS_UNSUCCESSFUL. The
// parameters are ignored.
SSC_EXPORT NTSTATUS SscPort_Create(SSC_HANDLE* handle, const char* name, const SSC_PARAMETER*, uint32_t)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!handle || !name)
        return STATUS_INVALID_PARAMETER;
    for (size_t i = 0; i < g_devices.size(); ++i) {
        if (g_devices[i].name == name) {
            if (g_devices[i].open)
                return STATUS_DEVICE_BUSY;
            g_devices[i].open = true;
            *handle = i + 1;
            ++g_creates;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

SSC_EXPORT NTSTATUS SscPort_Close(SSC_HANDLE handle)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (handle == 0 || handle > g_devices.size())
        return STATUS_INVALID_PARAMETER;
    g_devices[handle - 1].open = false;
    ++g_closes;
    return STATUS_SUCCESS;
}

#ifndef FAKE_NO_DISPATCH
// Answers within the call: it fills the data, sets length and statuses, runs the completion and
// then returns. The handle is not looked at.
SSC_EXPORT NTSTATUS SscPort_Dispatch(SSC_HANDLE, SSC_REQUEST_BLOCK* request, void* data, SSC_COMPLETION_ROUTINE completion,
                                     uintptr_t c1, uintptr_t c2, uintptr_t c3)
{
    std::lock_guard<std::mutex> g(g_lock);
    ++g_dispatches;
    if (g_dispatchStatus < 0)
        return g_dispatchStatus;
    // The test keeps the unsigned length from wrapping: a request of 512 with g_shortBy at 600
    // delivers 0.
    uint32_t n = request->TransferLength > g_shortBy ? request->TransferLength - g_shortBy : 0;
    if (data)
        std::memset(data, 0xab, n);
    // Only the report grows, not the fill: 512 bytes with g_reportExtra at 100 are reported as
    // 612.
    request->TransferLength = n + g_reportExtra;
    if (g_sense) {
        auto* s = static_cast<uint8_t*>(request->SenseBuffer);
        // Fixed-format sense with response code 0x70, the key in byte 2, an additional length of
        // 10 in byte 7 and the additional sense code in byte 12. SenseLength must be at least 18,
        // because byte 17 is written.
        std::memset(s, 0, request->SenseLength);
        s[0] = 0x70;
        s[2] = 0x03;
        s[7] = 10;
        s[12] = 0x11;
        s[17] = 0x5a;
        request->ScsiStatus = SSC_SCSI_STATUS_CHECK_CONDITION;
        request->SscStatus = SSC_STATUS_ERROR | SSC_STATUS_SENSE_VALID;
    } else {
        request->ScsiStatus = SSC_SCSI_STATUS_GOOD;
        request->SscStatus = SSC_STATUS_SUCCESS;
    }
    // Runs with g_lock held, so the completion must not call an export that takes it. Request and
    // data have to be finished by now, since the completion reads the result from them.
    if (completion)
        completion(request, c1, c2, c3, 0);
    return STATUS_SUCCESS;
}
#endif

#ifndef FAKE_SIX_ONLY
SSC_EXPORT NTSTATUS SscPort_RegisterSession(SSC_HANDLE, const SSC_SESSION_ID*)
{
    std::lock_guard<std::mutex> g(g_lock);
    ++g_registers;
    return STATUS_SUCCESS;
}

SSC_EXPORT NTSTATUS SscPort_UnregisterSession(SSC_HANDLE, const SSC_SESSION_ID*)
{
    std::lock_guard<std::mutex> g(g_lock);
    // Brings the balance back to 0 once each registered session has been unregistered.
    --g_registers;
    return STATUS_SUCCESS;
}
#endif
