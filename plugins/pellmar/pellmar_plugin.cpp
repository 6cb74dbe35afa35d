// The SscPort_ exports of Pellmar: options, device creation on image files and raw volumes, and the
// device list refresh that discovers images and volumes.
#include "discovery.h"
#include "disk_file.h"
#include "options.h"
#include "paths.h"
#include "pellmar_disk.h"
#include "plugin_device.h"
#include "plugin_log.h"
#include "settings.h"
#include "ssc_port.h"

#include <cinttypes>
#include <cstring>
#include <string>

using namespace pellmar;

namespace {

// 258 characters and the '/' make 259, which is exactly kMaxPath.
constexpr size_t kMaxImageFolder = 258;  // a '/' is appended

// Lines logged before SscPort_Init carry the module word too.
[[maybe_unused]] const bool g_moduleSet = (Log_SetModule("Pellmar"), true);

// Set by SscPort_Init; read under the list lock (create, refresh).
DiscoverySettings g_settings;

// An absent option and an empty one both come out as an empty string. Where the difference
// matters, SscPort_Init calls Params_FindCounted itself.
std::string optionText(const SSC_PARAMETER* parameters, uint32_t count, const char* name)
{
    const char* value = Params_FindCounted(parameters, count, name);
    return value ? value : "";
}

// The device list as a refresh sees it. Runs under the list lock.
class DescriptorList : public RefreshTarget {
public:
    explicit DescriptorList(DeviceDescriptor** head) : m_head(head) {}

    // Has to come before markPresent and dropAbsent: the flags then tell which devices this
    // refresh has accounted for, and those left at 0 are removed.
    void clearPresent() override
    {
        for (DeviceDescriptor* d = *m_head; d; d = d->next)
            d->present = 0;
    }
    // Compares with the file parameter as it was given, with no path resolution here, so a
    // relative name has to be asked for in its relative form.
    bool hasDeviceWithFile(const std::string& file) override
    {
        return List_FindByParam(m_head, "file", file.c_str()) != nullptr;
    }
    bool hasDeviceNamed(const std::string& name) override { return List_FindByName(m_head, name.c_str()) != nullptr; }
    bool addDevice(const std::string& name, uint32_t header, const std::string& file) override
    {
        // Named so that the text lives until List_AddDevice returns; the parameter array holds
        // only pointers to it and to file.
        std::string headerText = std::to_string(header);
        // The same four names in the same order as the description built in SscPort_Create, with
        // buffering and clustering switched off for discovered devices.
        const SSC_PARAMETER parameters[] = {
            {"header", headerText.c_str()}, {"file", file.c_str()}, {"buffering", "no"}, {"clustered", "no"}};
        return List_AddDevice(m_head, name.c_str(), parameters, std::size(parameters)) != nullptr;
    }
    // Devices already marked are skipped. For the others keep gets two facts: whether a handle is
    // open, and the file parameter, from which it decides if the device stays in the list.
    void markPresent(const std::function<bool(bool, const char*)>& keep) override
    {
        for (DeviceDescriptor* d = *m_head; d; d = d->next)
            if (!d->present && keep(d->handle != 0, Params_Find(d->parameters, "file")))
                d->present = 1;
    }
    void dropAbsent() override
    {
        // Walks by the address of the link and not by the descriptor, so removing the first device
        // updates *m_head with no special case.
        DeviceDescriptor** link = m_head;
        while (*link) {
            // The link moves on only past a device that stays. After an unlink it is tested again,
            // as it is then expected to hold the next descriptor.
            if ((*link)->present)
                link = &(*link)->next;
            else
                List_FreeDevice(List_Unlink(link));
        }
    }

private:
    // Borrowed, not owned; the list lock must be held for as long as this object is used.
    DeviceDescriptor** m_head;
};

}  // namespace

// Collects the options in a local DiscoverySettings and publishes it in one step at the end, so a
// create or refresh does not see half of a new configuration.
SSC_EXPORT NTSTATUS SscPort_Init(const SSC_PARAMETER* parameters, uint32_t count)
{
    Log_SetModule("Pellmar");
    Settings_Init(PluginIdentityDefaults{nullptr, nullptr, "0001"}, parameters, count, false);
    DiscoverySettings settings;
    std::string folder = optionText(parameters, count, "imagedir");
    if (folder.size() > kMaxImageFolder) {
        // A cut folder could name another folder: refuse it, and with it relative image paths.
        Log_Error("SscPort_Init", "The image folder is longer than %zu characters; relative image paths are refused.\n",
                  kMaxImageFolder);
        // Initialization goes on, because absolute image paths can still be resolved without the
        // folder.
        settings.imageFolderValid = false;
    } else if (!folder.empty()) {
        // File names are appended directly later, so the folder must end with one '/': "images"
        // becomes "images/", while "images/" stays as it is. An empty option keeps the default
        // folder.
        settings.imageFolder = folder.back() == '/' ? folder : folder + "/";
    }
    // Looked up directly so that an absent option keeps the default mask, while an empty one that
    // was given replaces it.
    if (const char* mask = Params_FindCounted(parameters, count, "imagemask"))
        settings.imageMask = std::string(mask).substr(0, kMaxPath);
    settings.prefix = optionText(parameters, count, "symlink").substr(0, kMaxPath);
    settings.programFolder = programFolder();
    // Where volumes are looked for; tests point these at fake trees.
    if (const char* root = Params_FindCounted(parameters, count, "sysfsroot"))
        settings.sysfsRoot = root;
    if (const char* root = Params_FindCounted(parameters, count, "devroot"))
        settings.devRoot = root;
    if (const char* table = Params_FindCounted(parameters, count, "mountinfo"))
        settings.mountInfoPath = table;
    // Only the exact text "no" switches volume discovery off; another value switches it on, and an
    // absent option keeps the default.
    if (const char* volumes = Params_FindCounted(parameters, count, "volumes"))
        settings.volumes = std::strcmp(volumes, "no") != 0;

    const PluginIdentity& identity = Settings_Identity();
    Log_Notice("SscPort_Init", "Logging level is set to %d.\n", Log_Level());
    // The precisions 8, 16 and 4 are the widths of the INQUIRY text fields; they also stop the
    // read there, so a field that fills its width needs no terminator.
    Log_Notice("SscPort_Init",
               "\n\tVendorId  = '%-8.8s'\n\tProductId = '%-16.16s'\n\tRevision  = '%-4.4s'\n\tImageDir  = '%s'\n"
               "\tImageMask = '%s'\n\tExeDir    = '%s'\n",
               identity.vendorSet ? identity.vendor : "", identity.productSet ? identity.product : "",
               identity.revision, settings.imageFolder.c_str(), settings.imageMask.c_str(),
               settings.programFolder.c_str());
    // Held just for the move: the option parsing and logging above touch nothing that other
    // threads use.
    std::lock_guard guard(Plugin_DeviceList().lock);
    g_settings = std::move(settings);
    return STATUS_SUCCESS;
}

SSC_EXPORT NTSTATUS SscPort_Done(void) { return STATUS_SUCCESS; }

SSC_EXPORT NTSTATUS SscPort_EnumerateDevices(SSC_DEVICE_ENTRY* buffer, uint32_t* size, uint8_t refresh)
{
    // The list head and g_settings are read inside the callback, not before the call, because both
    // are guarded by the list lock under which the refresh has to run.
    return Plugin_EnumerateDevices(buffer, size, refresh, [] {
        DescriptorList list(&Plugin_DeviceList().head);
        refreshDevices(g_settings, list, pluginLog());
    });
}

SSC_EXPORT NTSTATUS SscPort_GetDeviceInfo(SSC_HANDLE handle, SSC_DEVICE_ENTRY* buffer, uint32_t* size)
{
    return Plugin_GetDeviceInfo(handle, buffer, size);
}

// Brings the options into a normal form, which becomes the device's description, and leaves the
// opening of the image to a callback of Plugin_CreateDevice.
SSC_EXPORT NTSTATUS SscPort_Create(SSC_HANDLE* handle, const char* deviceName, const SSC_PARAMETER* parameters,
                                   uint32_t count)
{
    if (handle == nullptr || deviceName == nullptr)
        return STATUS_INVALID_PARAMETER;
    const uint32_t header = static_cast<uint32_t>(Option_ParseNumber(Params_FindCounted(parameters, count, "header")));
    const char* file = Params_FindCounted(parameters, count, "file");
    const char* buffering = Params_FindCounted(parameters, count, "buffering");
    const char* clustered = Params_FindCounted(parameters, count, "clustered");
    // Only the exact text "yes" counts; an absent option or another spelling means no.
    const bool buffered = buffering && std::strcmp(buffering, "yes") == 0;
    const bool shared = clustered && std::strcmp(clustered, "yes") == 0;
    if (file == nullptr) {
        Log_Error("SscPort_Create", "Pellmar: image file name required.\n");
        return STATUS_INVALID_PARAMETER;
    }
    // Must stay alive across Plugin_CreateDevice, since description and through it spec only point
    // into it.
    const std::string headerText = std::to_string(header);
    // Holds the interpreted values and not the caller's text, so a missing buffering option is
    // described as "no".
    const SSC_PARAMETER description[] = {{"header", headerText.c_str()},
                                         {"file", file},
                                         {"buffering", buffered ? "yes" : "no"},
                                         {"clustered", shared ? "yes" : "no"}};
    CreateSpec spec;
    spec.fileParameter = "file";
    spec.fileValue = file;
    spec.description = description;
    spec.descriptionCount = std::size(description);
    const std::string name = deviceName;
    // Captures locals by reference, so it may run only during this call. It sets device on success
    // alone; each failure return leaves it untouched.
    return Plugin_CreateDevice(handle, deviceName, spec, [&](std::shared_ptr<PluginDevice>& device) {
        Log_Notice("SscPort_Create", "Pellmar: opening device '%s', image file '%s'.\n", name.c_str(), file);
        DiskOpenOptions options;
        // Has to run under the list lock because of g_settings. With an image folder
        // "/srv/images/", "a.img" becomes "/srv/images/a.img", while "/dev/loop3" is taken as it
        // stands.
        if (!resolveImagePath(g_settings, file, options.path)) {
            Log_Error("Pellmar_Create", "'%s': the image path is too long or its folder was refused.\n", file);
            return STATUS_UNSUCCESSFUL;
        }
        options.header = header;
        options.buffering = buffered;
        options.mountInfoPath = g_settings.mountInfoPath;
        std::unique_ptr<DiskFile> disk;
        // Past this switch disk holds an open file; the cases other than Ok have returned.
        switch (DiskFile::open(options, pluginLog(), disk)) {
        case DiskResult::Ok: break;
        case DiskResult::NoMemory: return STATUS_NO_MEMORY;
        case DiskResult::InvalidParameter: return STATUS_INVALID_PARAMETER;
        case DiskResult::Unsuccessful: return STATUS_UNSUCCESSFUL;
        }
        // The open file now belongs to the disk and is closed with the last shared_ptr to it.
        device = std::make_shared<PellmarDisk>(std::move(disk));
        return STATUS_SUCCESS;
    });
}

SSC_EXPORT NTSTATUS SscPort_Close(SSC_HANDLE handle) { return Plugin_CloseDevice(handle); }

SSC_EXPORT NTSTATUS SscPort_Dispatch(SSC_HANDLE handle, SSC_REQUEST_BLOCK* request, void* data,
                                     SSC_COMPLETION_ROUTINE completion, uintptr_t context1, uintptr_t context2,
                                     uintptr_t context3)
{
    return Plugin_Dispatch(handle, request, data, completion, context1, context2, context3);
}

SSC_EXPORT NTSTATUS SscPort_RegisterSession(SSC_HANDLE handle, const SSC_SESSION_ID* session)
{
    return Plugin_RegisterSession(handle, session);
}

SSC_EXPORT NTSTATUS SscPort_UnregisterSession(SSC_HANDLE handle, const SSC_SESSION_ID* session)
{
    return Plugin_UnregisterSession(handle, session);
}
