// Open devices and the device-independent parts of the SscPort_ exports.
//
// A device handle is a number the framework hands out (never reused while the library is loaded) and
// looks up on every call, so a request for a closed or unknown handle fails cleanly. An open device is
// held by shared ownership: a dispatch in progress keeps it alive after SscPort_Close, and it is freed
// when the last call leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "device_list.h"
#include "ssc_port.h"

class PluginDevice {
public:
    virtual ~PluginDevice() = default;

    // Executes one command; returns only when it is done.
    virtual NTSTATUS dispatch(SSC_REQUEST_BLOCK* request, void* data, SSC_COMPLETION_ROUTINE completion,
                              uintptr_t context1, uintptr_t context2, uintptr_t context3) = 0;
    // The plug-in's close routine; runs under the list lock. Memory is released by the destructor.
    virtual NTSTATUS close() { return STATUS_SUCCESS; }
    virtual NTSTATUS registerSession(const SSC_SESSION_ID*) { return STATUS_SUCCESS; }
    virtual NTSTATUS unregisterSession(const SSC_SESSION_ID*) { return STATUS_SUCCESS; }
};

// The open device of a handle, or null.
std::shared_ptr<PluginDevice> Plugin_FindDevice(SSC_HANDLE handle);

// How SscPort_Create finds the descriptor it replaces.
struct CreateSpec {
    // With a value (Caskell, Pellmar): the descriptor with the name and the one whose parameter
    // fileParameter has this value must be the same one, or both absent.
    const char* fileParameter = nullptr;
    const char* fileValue = nullptr;
    // The new descriptor's parameters, in order.
    const SSC_PARAMETER* description = nullptr;
    size_t descriptionCount = 0;
};

// Builds and opens the device; runs under the list lock.
using OpenRoutine = std::function<NTSTATUS(std::shared_ptr<PluginDevice>& device)>;

// The common SscPort_Create: null handle or name: STATUS_INVALID_PARAMETER. Under the list lock: an open
// device of that name gives STATUS_DEVICE_BUSY (left alone); a closed descriptor is replaced by one
// that describes the new options; then open. On success the handle is stored in the descriptor and in
// *handle. When open fails, a descriptor added for a new name is dropped; one that replaced a closed
// descriptor stays, closed.
NTSTATUS Plugin_CreateDevice(SSC_HANDLE* handle, const char* name, const CreateSpec& spec,
                             const OpenRoutine& open);

// The common SscPort_Close: unknown handle: logged, STATUS_INVALID_PARAMETER. Otherwise the device's
// close routine; on success the descriptor is marked closed and the handle forgotten.
NTSTATUS Plugin_CloseDevice(SSC_HANDLE handle);

// SscPort_Dispatch: an unknown handle or a null request fails (request marked SSC_STATUS_ERROR with
// no transfer) with STATUS_INVALID_PARAMETER; otherwise the device's dispatch.
NTSTATUS Plugin_Dispatch(SSC_HANDLE handle, SSC_REQUEST_BLOCK* request, void* data,
                         SSC_COMPLETION_ROUTINE completion, uintptr_t context1, uintptr_t context2,
                         uintptr_t context3);

// SscPort_EnumerateDevices and SscPort_GetDeviceInfo under the list lock. refresh (may be empty) runs
// first, under the lock, when the flag is non-zero.
NTSTATUS Plugin_EnumerateDevices(SSC_DEVICE_ENTRY* buffer, uint32_t* size, uint8_t refresh,
                                 const std::function<void()>& rescan = {});
NTSTATUS Plugin_GetDeviceInfo(SSC_HANDLE handle, SSC_DEVICE_ENTRY* buffer, uint32_t* size);

// Session reports: handle 0 gives 0; an unknown handle STATUS_INVALID_PARAMETER.
NTSTATUS Plugin_RegisterSession(SSC_HANDLE handle, const SSC_SESSION_ID* session);
NTSTATUS Plugin_UnregisterSession(SSC_HANDLE handle, const SSC_SESSION_ID* session);

// Closes every open device and frees every descriptor (library unload; tests).
void Plugin_Reset();
