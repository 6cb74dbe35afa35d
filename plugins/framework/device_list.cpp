/*
 * Keeps devices in a singly linked list whose head belongs to the caller. The find functions
 * return the address of the pointer that leads to the match, which List_Unlink takes to remove it
 * without a search for the previous element. Each device is one memory block with its strings and
 * parameters, so one free releases it all, and the entries filled in for callers point into that
 * block. Nothing here locks, so callers that share a list must serialise their calls.
 */
#include "device_list.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "options.h"
#include "plugin_log.h"

DeviceDescriptor** List_FindByName(DeviceDescriptor** list, const char* name)
{
    if (list == nullptr || name == nullptr)
        return nullptr;
    // Starts at the caller's head pointer and moves on to the next fields, so the first element
    // can be unlinked like the others. Of several equal names the one added last is found.
    for (DeviceDescriptor** link = list; *link != nullptr; link = &(*link)->next) {
        if (std::strcmp((*link)->name, name) == 0)
            return link;
    }
    return nullptr;
}

DeviceDescriptor** List_FindByHandle(DeviceDescriptor** list, SSC_HANDLE handle)
{
    if (list == nullptr)
        return nullptr;
    for (DeviceDescriptor** link = list; *link != nullptr; link = &(*link)->next) {
        if ((*link)->handle == handle)
            return link;
    }
    return nullptr;
}

DeviceDescriptor** List_FindByParam(DeviceDescriptor** list, const char* name, const char* value)
{
    if (list == nullptr || name == nullptr || value == nullptr)
        return nullptr;
    for (DeviceDescriptor** link = list; *link != nullptr; link = &(*link)->next) {
        // A device without this parameter does not match, whatever the value.
        const char* v = Params_Find((*link)->parameters, name);
        if (v != nullptr && std::strcmp(v, value) == 0)
            return link;
    }
    return nullptr;
}

// Copies the name and parameters, so the caller's strings may go away afterwards. It does not look
// for a device of the same name; a caller that wants unique names must call List_FindByName first.
DeviceDescriptor* List_AddDevice(DeviceDescriptor** list, const char* name, const SSC_PARAMETER* parameters,
                                 size_t count)
{
    if (list == nullptr || name == nullptr || (count != 0 && parameters == nullptr))
        return nullptr;
    // A null name or value is stored as "", since a null in the middle of the array would look
    // like its end.
    auto text = [](const char* s) { return s != nullptr ? s : ""; };
    // The block holds the descriptor, count + 1 parameters and then the strings. For the name "d0"
    // and one parameter file=a that is two array entries and 3 + 5 + 2 bytes of text. The copying
    // below must match this sum exactly.
    size_t size = sizeof(DeviceDescriptor) + (count + 1) * sizeof(SSC_PARAMETER) + std::strlen(name) + 1;
    for (size_t i = 0; i < count; ++i)
        size += std::strlen(text(parameters[i].Name)) + 1 + std::strlen(text(parameters[i].Value)) + 1;

    void* memory = std::malloc(size);
    if (memory == nullptr) {
        Log_Error("List_AddDevice", "Failed to allocate device descriptor!\n");
        return nullptr;
    }
    auto* descriptor = new (memory) DeviceDescriptor{};
    auto* array = reinterpret_cast<SSC_PARAMETER*>(descriptor + 1);
    char* cursor = reinterpret_cast<char*>(array + count + 1);
    descriptor->present = 1;
    // 0 means no handle yet; List_GetDeviceInfo does not look it up.
    descriptor->handle = 0;
    descriptor->name = cursor;
    cursor = String_CopyEnd(cursor, name);
    for (size_t i = 0; i < count; ++i) {
        array[i].Name = cursor;
        cursor = String_CopyEnd(cursor, text(parameters[i].Name));
        array[i].Value = cursor;
        cursor = String_CopyEnd(cursor, text(parameters[i].Value));
    }
    array[count] = SSC_PARAMETER{nullptr, nullptr};
    descriptor->parameters = array;
    // New devices go to the front, so List_Enumerate lists the newest first.
    descriptor->next = *list;
    *list = descriptor;
    return descriptor;
}

// Hands the device over to the caller, who must free it with List_FreeDevice. The link then leads
// to the following element.
DeviceDescriptor* List_Unlink(DeviceDescriptor** link)
{
    if (link == nullptr || *link == nullptr)
        return nullptr;
    DeviceDescriptor* descriptor = *link;
    *link = descriptor->next;
    descriptor->next = nullptr;
    return descriptor;
}

void List_FreeDevice(DeviceDescriptor* descriptor)
{
    if (descriptor != nullptr) {
        // Built by placement new in malloc memory, so it takes an explicit destructor call and
        // free, not delete. Entries from List_Enumerate that point to this device are invalid
        // afterwards.
        descriptor->~DeviceDescriptor();
        std::free(descriptor);
    }
}

void List_Clear(DeviceDescriptor** list)
{
    while (list != nullptr && *list != nullptr)
        List_FreeDevice(List_Unlink(list));
}

NTSTATUS List_Enumerate(DeviceDescriptor* head, SSC_DEVICE_ENTRY* buffer, uint32_t* size)
{
    if (size == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Starts with the closing null entry, so three devices need four entries and an empty list
    // one. The sum has 64 bits so that it can be compared with UINT32_MAX before it is cut.
    uint64_t needed = sizeof(SSC_DEVICE_ENTRY);
    for (DeviceDescriptor* d = head; d != nullptr; d = d->next)
        needed += sizeof(SSC_DEVICE_ENTRY);
    if (needed > UINT32_MAX)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The needed size is stored before the checks, so a caller can pass size 0 and a null buffer
    // to learn it, then call again. A null buffer is an error only when the size given was enough.
    uint32_t given = *size;
    *size = static_cast<uint32_t>(needed);
    if (given < needed)
        return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    SSC_DEVICE_ENTRY* entry = buffer;
    for (DeviceDescriptor* d = head; d != nullptr; d = d->next, ++entry)
        *entry = SSC_DEVICE_ENTRY{d->name, d->parameters};
    *entry = SSC_DEVICE_ENTRY{nullptr, nullptr};
    return STATUS_SUCCESS;
}

NTSTATUS List_GetDeviceInfo(DeviceDescriptor* head, SSC_HANDLE handle, SSC_DEVICE_ENTRY* buffer,
                            uint32_t* size)
{
    if (size == nullptr)
        return STATUS_INVALID_PARAMETER;
    DeviceDescriptor* found = nullptr;
    // A device without a handle has 0 in the field, so a search for 0 would find the first of
    // those.
    if (handle != 0) {
        // The link may point to the local copy of head, so it is only followed here and must not
        // be kept.
        DeviceDescriptor** link = List_FindByHandle(&head, handle);
        found = link != nullptr ? *link : nullptr;
    }
    uint32_t given = *size;
    if (found == nullptr) {
        *size = 0;
        return STATUS_NOT_FOUND;
    }
    *size = sizeof(SSC_DEVICE_ENTRY);
    // One entry is enough, as no closing null entry follows it here.
    if (given < sizeof(SSC_DEVICE_ENTRY))
        return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    *buffer = SSC_DEVICE_ENTRY{found->name, found->parameters};
    return STATUS_SUCCESS;
}
