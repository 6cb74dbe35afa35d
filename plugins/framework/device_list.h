// The plug-in's list of device descriptors: one per device name, open or not, newest first. Each
// descriptor is one allocation: the record, its terminated parameter array, then the name and the
// parameter texts. SscPort_EnumerateDevices and SscPort_GetDeviceInfo hand out pointers into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ssc_port.h"

struct DeviceDescriptor {
    DeviceDescriptor* next;
    uint8_t present;        // 1 when created; cleared and set again by a refresh that finds the device
    SSC_HANDLE handle;      // of the open device; 0 while not open
    const char* name;
    SSC_PARAMETER* parameters;  // terminated; follows the record in the same allocation
};

// The library's list and its lock. Callers of the List_ functions hold the lock.
struct DeviceList {
    DeviceDescriptor* head = nullptr;
    std::mutex lock;
};

// This library's device list (a global of each plug-in; descriptors are freed when it unloads).
DeviceList& Plugin_DeviceList();

// Links (the head or a predecessor's next) to the first descriptor that matches, or null.
DeviceDescriptor** List_FindByName(DeviceDescriptor** list, const char* name);
DeviceDescriptor** List_FindByHandle(DeviceDescriptor** list, SSC_HANDLE handle);
DeviceDescriptor** List_FindByParam(DeviceDescriptor** list, const char* name, const char* value);

// Builds a descriptor of name and count parameters (copied; a null value is stored as an empty text),
// present 1, handle 0, and puts it at the head. Null (logged) when memory is short.
DeviceDescriptor* List_AddDevice(DeviceDescriptor** list, const char* name, const SSC_PARAMETER* parameters,
                                 size_t count);

// Takes the descriptor behind link out of the list and returns it.
DeviceDescriptor* List_Unlink(DeviceDescriptor** link);
void List_FreeDevice(DeviceDescriptor* descriptor);
// Frees every descriptor.
void List_Clear(DeviceDescriptor** list);

// The bodies of SscPort_EnumerateDevices and SscPort_GetDeviceInfo by the buffer-size protocol.
NTSTATUS List_Enumerate(DeviceDescriptor* head, SSC_DEVICE_ENTRY* buffer, uint32_t* size);
NTSTATUS List_GetDeviceInfo(DeviceDescriptor* head, SSC_HANDLE handle, SSC_DEVICE_ENTRY* buffer,
                            uint32_t* size);
