/*
 * Implements the device-independent side of the plug-in interface on two structures: the
 * descriptor list, which says what devices exist, and the handle table, which owns the open ones.
 * Create, close, enumeration, device info and reset hold the list lock throughout; dispatch and
 * the session calls use only the handle table. Where both locks are needed, the list lock is taken
 * first. A descriptor's handle is non-zero while its device is open, and create, close and reset
 * keep the two structures in step.
 */
#include "plugin_device.h"

#include <map>
#include <mutex>

#include "plugin_log.h"

namespace {

// Open devices by handle. Its own lock, so a dispatch never waits for a create or close that holds
// the list lock while it opens a device.
class HandleTable {
public:
    SSC_HANDLE add(std::shared_ptr<PluginDevice> device)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Incremented before use, so the first handle is 1 and 0 stays free to mean "not open".
        SSC_HANDLE handle = ++m_last;
        m_devices.emplace(handle, std::move(device));
        return handle;
    }
    // Returns a shared copy, so the device outlives a remove that happens while the caller is
    // still using it.
    std::shared_ptr<PluginDevice> find(SSC_HANDLE handle)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_devices.find(handle);
        return it != m_devices.end() ? it->second : nullptr;
    }
    std::shared_ptr<PluginDevice> remove(SSC_HANDLE handle)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_devices.find(handle);
        if (it == m_devices.end())
            return nullptr;
        // Moved out before the erase so that the table's reference passes to the caller. If it is
        // the last one, the device's destructor runs after m_lock has been released.
        std::shared_ptr<PluginDevice> device = std::move(it->second);
        m_devices.erase(it);
        return device;
    }

private:
    std::mutex m_lock;
    SSC_HANDLE m_last = 0;
    std::map<SSC_HANDLE, std::shared_ptr<PluginDevice>> m_devices;
};

// The library's state; its destructor runs when the library is unloaded.
struct PluginState {
    DeviceList list;
    HandleTable handles;
    // The descriptors are freed first, then the members are destroyed, handles before list.
    // Devices still in the table are dropped without a call to close(); Plugin_Reset is the path
    // that closes them.
    ~PluginState() { List_Clear(&list.head); }
};

PluginState& state()
{
    static PluginState instance;
    return instance;
}

}  // namespace

DeviceList& Plugin_DeviceList() { return state().list; }

std::shared_ptr<PluginDevice> Plugin_FindDevice(SSC_HANDLE handle)
{
    if (handle == 0)
        return nullptr;
    return state().handles.find(handle);
}

// The list lock is held from the first lookup to the end, so no other create can claim the name
// while open runs. The open routine must not call a function here that takes the same lock,
// because std::mutex is not recursive.
NTSTATUS Plugin_CreateDevice(SSC_HANDLE* handle, const char* name, const CreateSpec& spec,
                             const OpenRoutine& open)
{
    static const char* const op = "SscPort_Create";
    if (handle == nullptr || name == nullptr)
        return STATUS_INVALID_PARAMETER;

    DeviceList& list = Plugin_DeviceList();
    std::lock_guard<std::mutex> guard(list.lock);
    DeviceDescriptor** byName = List_FindByName(&list.head, name);
    if (spec.fileParameter != nullptr) {
        DeviceDescriptor** byFile = List_FindByParam(&list.head, spec.fileParameter,
                                                     spec.fileValue != nullptr ? spec.fileValue : "");
        DeviceDescriptor* a = byName != nullptr ? *byName : nullptr;
        DeviceDescriptor* b = byFile != nullptr ? *byFile : nullptr;
        // Compares descriptors, not texts. Two nulls mean a new device, and the same pointer twice
        // means a known one; a known name with a new file, or the reverse, is refused before
        // anything is changed.
        if (a != b) {
            Log_Error(op, "%s: wrong combination of image file name '%s' and device name '%s'.\n", Log_Module(),
                      spec.fileValue != nullptr ? spec.fileValue : "", name);
            return STATUS_INVALID_PARAMETER;
        }
    }
    bool replaced = false;
    if (byName != nullptr) {
        if ((*byName)->handle != 0) {
            Log_Error(op, "%s: device '%s' is opened already.\n", Log_Module(), name);
            return STATUS_DEVICE_BUSY;
        }
        // A closed device is described again from the options it is opened with now.
        List_FreeDevice(List_Unlink(byName));
        replaced = true;
    }
    DeviceDescriptor* descriptor = List_AddDevice(&list.head, name, spec.description, spec.descriptionCount);
    if (descriptor == nullptr) {
        Log_Error(op, "%s: cannot allocate device descriptor.\n", Log_Module());
        return STATUS_NO_MEMORY;
    }

    std::shared_ptr<PluginDevice> device;
    NTSTATUS status = open(device);
    if (NT_SUCCESS(status) && device != nullptr) {
        SSC_HANDLE h = state().handles.add(std::move(device));
        descriptor->handle = h;
        *handle = h;
        return status;
    }
    if (NT_SUCCESS(status))
        status = STATUS_UNSUCCESSFUL;   // an open routine that gave no device
    // Looked up again because List_Unlink needs the link that leads to the descriptor, not the
    // descriptor itself.
    if (!replaced)
        List_FreeDevice(List_Unlink(List_FindByName(&list.head, name)));
    return status;
}

NTSTATUS Plugin_CloseDevice(SSC_HANDLE handle)
{
    DeviceList& list = Plugin_DeviceList();
    std::lock_guard<std::mutex> guard(list.lock);
    DeviceDescriptor** link = handle != 0 ? List_FindByHandle(&list.head, handle) : nullptr;
    // Both lookups must succeed: the descriptor has to carry the handle and the table has to know
    // it.
    std::shared_ptr<PluginDevice> device = link != nullptr ? state().handles.find(handle) : nullptr;
    if (device == nullptr) {
        Log_Error("SscPort_Close", "%s: invalid device handle (0x%08x).\n", Log_Module(),
                  static_cast<unsigned>(handle));
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = device->close();
    // If the device refuses to close, table and descriptor stay as they are and the handle remains
    // usable.
    if (NT_SUCCESS(status)) {
        state().handles.remove(handle);
        (*link)->handle = 0;
    }
    return status;
}

NTSTATUS Plugin_Dispatch(SSC_HANDLE handle, SSC_REQUEST_BLOCK* request, void* data,
                         SSC_COMPLETION_ROUTINE completion, uintptr_t context1, uintptr_t context2,
                         uintptr_t context3)
{
    // This local reference keeps the device alive until dispatch returns, even if another thread
    // closes the handle meanwhile. The list lock is not taken, so a slow open does not hold up
    // running commands.
    std::shared_ptr<PluginDevice> device = Plugin_FindDevice(handle);
    if (device == nullptr || request == nullptr) {
        if (request != nullptr) {
            request->SscStatus = SSC_STATUS_ERROR;
            request->TransferLength = 0;
        }
        Log_Error("SscPort_Dispatch", "%s: invalid device handle (0x%08x).\n", Log_Module(),
                  static_cast<unsigned>(handle));
        return STATUS_INVALID_PARAMETER;
    }
    return device->dispatch(request, data, completion, context1, context2, context3);
}

NTSTATUS Plugin_EnumerateDevices(SSC_DEVICE_ENTRY* buffer, uint32_t* size, uint8_t refresh,
                                 const std::function<void()>& rescan)
{
    DeviceList& list = Plugin_DeviceList();
    std::lock_guard<std::mutex> guard(list.lock);
    // rescan runs with the list lock already held, so it has to work on the list directly and not
    // through functions here that lock it again.
    if (refresh != 0 && rescan)
        rescan();
    return List_Enumerate(list.head, buffer, size);
}

NTSTATUS Plugin_GetDeviceInfo(SSC_HANDLE handle, SSC_DEVICE_ENTRY* buffer, uint32_t* size)
{
    DeviceList& list = Plugin_DeviceList();
    std::lock_guard<std::mutex> guard(list.lock);
    return List_GetDeviceInfo(list.head, handle, buffer, size);
}

NTSTATUS Plugin_RegisterSession(SSC_HANDLE handle, const SSC_SESSION_ID* session)
{
    if (handle == 0)
        return STATUS_SUCCESS;
    std::shared_ptr<PluginDevice> device = Plugin_FindDevice(handle);
    return device != nullptr ? device->registerSession(session) : STATUS_INVALID_PARAMETER;
}

NTSTATUS Plugin_UnregisterSession(SSC_HANDLE handle, const SSC_SESSION_ID* session)
{
    if (handle == 0)
        return STATUS_SUCCESS;
    std::shared_ptr<PluginDevice> device = Plugin_FindDevice(handle);
    return device != nullptr ? device->unregisterSession(session) : STATUS_INVALID_PARAMETER;
}

void Plugin_Reset()
{
    DeviceList& list = Plugin_DeviceList();
    std::lock_guard<std::mutex> guard(list.lock);
    for (DeviceDescriptor* d = list.head; d != nullptr; d = d->next) {
        if (d->handle != 0) {
            // Removed from the table before close() is called, and the result of close() is not
            // looked at. Unlike in Plugin_CloseDevice, a device that refuses to close is therefore
            // dropped too.
            if (std::shared_ptr<PluginDevice> device = state().handles.remove(d->handle))
                device->close();
            d->handle = 0;
        }
    }
    // Only after the loop, which still reads each descriptor's handle and next.
    List_Clear(&list.head);
}
