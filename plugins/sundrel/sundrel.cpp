// Sundrel.so: the RAM disk plug-in's exports.
#include <cstdio>
#include <cstring>

#include "options.h"
#include "plugin_device.h"
#include "plugin_log.h"
#include "settings.h"
#include "ssc_port.h"
#include "sundrel_disk.h"

namespace {
// Every line of this library begins with its module word, also those written before SscPort_Init.
[[maybe_unused]] const bool g_moduleWordSet = (Log_SetModule("Sundrel"), true);
}  // namespace

// Must run before the first SscPort_Create: Sundrel_Init decides whether disks may use physical
// pages. If they may not, this still succeeds and disks are built from blocks alone.
SSC_EXPORT NTSTATUS SscPort_Init(const SSC_PARAMETER* parameters, uint32_t count)
{
    Log_SetModule("Sundrel");
    Settings_Init(PluginIdentityDefaults{nullptr, nullptr, "0001"}, parameters, count);
    Sundrel_Init();
    return STATUS_SUCCESS;
}

// Affects disks created later; a disk that already has pages keeps using them until it is
// destroyed.
SSC_EXPORT NTSTATUS SscPort_Done(void)
{
    Sundrel_Done();
    return STATUS_SUCCESS;
}

SSC_EXPORT NTSTATUS SscPort_EnumerateDevices(SSC_DEVICE_ENTRY* buffer, uint32_t* size, uint8_t refresh)
{
    return Plugin_EnumerateDevices(buffer, size, refresh);
}

SSC_EXPORT NTSTATUS SscPort_GetDeviceInfo(SSC_HANDLE handle, SSC_DEVICE_ENTRY* buffer, uint32_t* size)
{
    return Plugin_GetDeviceInfo(handle, buffer, size);
}

SSC_EXPORT NTSTATUS SscPort_Create(SSC_HANDLE* handle, const char* deviceName, const SSC_PARAMETER* parameters,
                                   uint32_t count)
{
    // A null value gives the default size, and others are brought into the permitted range, so
    // from here on sizeMb is the size the disk really gets.
    const uint32_t sizeMb = Sundrel_SizeOption(Params_FindCounted(parameters, count, "size"));
    const char* formatValue = Params_FindCounted(parameters, count, "format");
    const char* clusteredValue = Params_FindCounted(parameters, count, "clustered");
    // The match is exact: "Yes", "1" or a null value all mean no.
    const bool format = formatValue != nullptr && std::strcmp(formatValue, "yes") == 0;
    const bool clustered = clusteredValue != nullptr && std::strcmp(clusteredValue, "yes") == 0;

    char sizeText[16];
    std::snprintf(sizeText, sizeof(sizeText), "%u", sizeMb);
    // Describes the options as applied and not as typed, so an oversized request is listed with
    // the maximum. The clustered option goes only into this description and is not passed to
    // Sundrel_Create. The array and sizeText live on this stack frame, and spec merely points to
    // them.
    const SSC_PARAMETER description[] = {
        {"size", sizeText},
        {"format", format ? "yes" : "no"},
        {"clustered", clustered ? "yes" : "no"},
    };
    CreateSpec spec;
    spec.description = description;
    spec.descriptionCount = 3;
    // The lambda captures by reference, so it may run only while this function is active. It hands
    // over the device on success alone; on failure the local pointer drops the partly built disk
    // and frees its memory.
    return Plugin_CreateDevice(handle, deviceName, spec, [&](std::shared_ptr<PluginDevice>& device) {
        Log_Notice("SscPort_Create", "Sundrel: opening device '%s', size %u, format %s.\n", deviceName, sizeMb,
                   format ? "yes" : "no");
        std::shared_ptr<SundrelDisk> disk;
        NTSTATUS status = SundrelDisk::Sundrel_Create(disk, sizeMb, format);
        if (NT_SUCCESS(status))
            device = std::move(disk);
        return status;
    });
}

SSC_EXPORT NTSTATUS SscPort_Close(SSC_HANDLE handle)
{
    return Plugin_CloseDevice(handle);
}

SSC_EXPORT NTSTATUS SscPort_Dispatch(SSC_HANDLE handle, SSC_REQUEST_BLOCK* request, void* data,
                                     SSC_COMPLETION_ROUTINE completion, uintptr_t context1, uintptr_t context2,
                                     uintptr_t context3)
{
    return Plugin_Dispatch(handle, request, data, completion, context1, context2, context3);
}
