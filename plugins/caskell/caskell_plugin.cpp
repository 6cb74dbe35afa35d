// The exports of Caskell.so: the six required SscPort_ functions on the framework.
#include "dvd_disk.h"

#include "options.h"
#include "plugin_device.h"
#include "plugin_log.h"
#include "settings.h"

#include <cstring>
#include <string>

using caskell::DvdDisk;

namespace {

// Upper limit for the "sessions" parameter of a shared device; an unshared one is held to a single
// session.
constexpr uint32_t kMaxSharedSessions = 16;

// Lines written before SscPort_Init carry the module word too.
[[maybe_unused]] const bool g_moduleSet = (Log_SetModule("Caskell"), true);

const char* text(const SSC_PARAMETER* parameters, uint32_t count, const char* name)
{
    return Params_FindCounted(parameters, count, name);
}

// The comparison is exact: "Yes", "1" or an absent parameter all count as no.
bool isYes(const char* value) { return value != nullptr && std::strcmp(value, "yes") == 0; }

}  // namespace

SSC_EXPORT NTSTATUS SscPort_Init(const SSC_PARAMETER* parameters, uint32_t count)
{
    Log_SetModule("Caskell");
    // The defaults are padded with spaces to the fixed widths of the INQUIRY fields: 8 bytes of
    // vendor, 16 of product and 4 of revision.
    Settings_Init(PluginIdentityDefaults{"KELVOR  ", "DVD-ROM F50     ", "1.00"}, parameters, count);
    return STATUS_SUCCESS;
}

SSC_EXPORT NTSTATUS SscPort_EnumerateDevices(SSC_DEVICE_ENTRY* buffer, uint32_t* size, uint8_t refresh)
{
    // Caskell has no sources to rescan: the flag is ignored.
    return Plugin_EnumerateDevices(buffer, size, refresh);
}

SSC_EXPORT NTSTATUS SscPort_GetDeviceInfo(SSC_HANDLE handle, SSC_DEVICE_ENTRY* buffer, uint32_t* size)
{
    return Plugin_GetDeviceInfo(handle, buffer, size);
}

// Checks the parameters, brings them to their effective values and hands the framework a
// description plus a callback that opens the image. Only the path, the type and the buffering
// choice reach the disk itself; sharing, sessions and clustering travel in the description.
SSC_EXPORT NTSTATUS SscPort_Create(SSC_HANDLE* handle, const char* deviceName, const SSC_PARAMETER* parameters,
                                   uint32_t count)
{
    static const char* const op = "SscPort_Create";
    if (handle == nullptr || deviceName == nullptr)
        return STATUS_INVALID_PARAMETER;

    const char* file = text(parameters, count, "file");
    if (file == nullptr) {
        Log_Error(op, "Caskell: image file name required.\n");
        return STATUS_INVALID_PARAMETER;
    }
    const char* typeText = text(parameters, count, "type");
    if (typeText == nullptr)
        typeText = "iso";
    uint32_t type;
    if (std::strcmp(typeText, "iso") == 0) {
        type = caskell::kImageIso;
    } else if (std::strcmp(typeText, "mds") == 0) {
        type = caskell::kImageMds;
    } else {
        Log_Error(op, "Caskell: invalid image type '%s'.\n", typeText);
        return STATUS_INVALID_PARAMETER;
    }
    bool buffering = isYes(text(parameters, count, "buffering"));
    const char* shareText = text(parameters, count, "share");
    // One 'r' anywhere in the value is enough; other letters are ignored.
    bool shareable = shareText != nullptr && std::strchr(shareText, 'r') != nullptr;
    uint32_t sessions = static_cast<uint32_t>(Option_ParseNumber(text(parameters, count, "sessions")));
    if (sessions == 0)
        sessions = 1;
    // With sharing, 40 sessions become 16; without it, they become 1. A value of 0 was already
    // raised to 1.
    uint32_t limit = shareable ? kMaxSharedSessions : 1;
    if (sessions > limit)
        sessions = limit;
    bool clustered = isYes(text(parameters, count, "clustered"));

    // A named string, because the description below keeps a pointer to its characters until the
    // device has been created.
    std::string sessionsText = std::to_string(sessions);
    // Holds the values in force, not the raw input: a missing type appears as "iso" and a reduced
    // session count as its new number.
    const SSC_PARAMETER description[] = {
        {"file", file},
        {"type", typeText},
        {"buffering", buffering ? "yes" : "no"},
        {"share", shareable ? "r" : ""},
        {"sessions", sessionsText.c_str()},
        {"clustered", clustered ? "yes" : "no"},
    };
    CreateSpec spec;
    spec.fileParameter = "file";
    spec.fileValue = file;
    spec.description = description;
    spec.descriptionCount = std::size(description);

    std::string path = file;
    // The callback captures locals by reference, so it must not be kept or run after this function
    // has returned.
    return Plugin_CreateDevice(handle, deviceName, spec, [&](std::shared_ptr<PluginDevice>& device) {
        Log_Notice(op, "Caskell: opening device '%s', image file '%s', image type '%s', buffering '%s'.\n",
                   deviceName, file, typeText, buffering ? "true" : "false");
        return DvdDisk::create(path, type, buffering, device);
    });
}

SSC_EXPORT NTSTATUS SscPort_Close(SSC_HANDLE handle) { return Plugin_CloseDevice(handle); }

SSC_EXPORT NTSTATUS SscPort_Dispatch(SSC_HANDLE handle, SSC_REQUEST_BLOCK* request, void* data,
                                     SSC_COMPLETION_ROUTINE completion, uintptr_t context1, uintptr_t context2,
                                     uintptr_t context3)
{
    return Plugin_Dispatch(handle, request, data, completion, context1, context2, context3);
}
