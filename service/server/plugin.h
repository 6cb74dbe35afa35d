// The service's side of the plug-in interface: one object per `addplugin` line. It loads the library
// (dlopen RTLD_NOW | RTLD_LOCAL), binds the nine SscPort_ exports by name, initialises the plug-in and
// carries every later call into it. It also turns the plug-in's device list into iScsiSscDevice objects
// in the server's device list.
//
// Entry points are called without the server lock, except create/info/close when a target opens or
// closes its device and the session reports, which run under it. dispatch runs on the sessions' 'exec'
// threads, possibly several at once.
#pragma once

#include <cstdint>

#include "list.h"
#include "ssc_port.h"
#include "text.h"

class iScsiServer;
class iScsiSession;

// The plug-in's handle of one open device; zero means none.
using SscDeviceHandle = SSC_HANDLE;
// NT status codes as the plug-in entry points return them.
using NtStatus = NTSTATUS;

// Windows error numbers that load() returns for the library itself.
constexpr uint32_t PLUGIN_ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t PLUGIN_ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t PLUGIN_ERROR_PROC_NOT_FOUND = 127;

class iScsiPlugin : public ListItem {
public:
    // namePrefix: the line's `symlink` value.
    iScsiPlugin(iScsiServer* server, const char* namePrefix);
    // Calls SscPort_Done when bound (also after a failed init), unloads the library.
    ~iScsiPlugin() override;
    iScsiPlugin(const iScsiPlugin&) = delete;
    iScsiPlugin& operator=(const iScsiPlugin&) = delete;

    // options: every pair of the `addplugin` line in order; a `loglevel` pair from the LogLevel setting is
    // appended when none is present. Returns 0, 2 (file not found), 126 (not loadable, dlerror() logged),
    // 127 (a required export missing) or the NT status of SscPort_Init as an unsigned value.
    uint32_t load(const List& options);

    NtStatus createDevice(SscDeviceHandle* handle, const char* deviceName, const List* options);
    // Replaces nothing: appends the description's pairs to options and sets name.
    NtStatus getDeviceInfo(SscDeviceHandle handle, String& name, List& options);
    NtStatus closeDevice(SscDeviceHandle handle);
    NtStatus dispatch(SscDeviceHandle handle, SSC_REQUEST_BLOCK* request, void* data,
                      SSC_COMPLETION_ROUTINE completion, uintptr_t context1, uintptr_t context2,
                      uintptr_t context3);
    // 0xC0000002 without calling when the optional export is missing.
    NtStatus registerSession(SscDeviceHandle handle, iScsiSession* session);
    NtStatus unregisterSession(SscDeviceHandle handle, iScsiSession* session);

    // Enumerates the plug-in's devices; adds new ones (after a test open and the permission test) and
    // takes vanished ones out of the server's device list. Callers hold the server's refresh lock.
    NtStatus scanDevices(bool refresh);

    iScsiServer* server() const { return m_server; }
    const String& modulePath() const { return m_modulePath; }
    const String& namePrefix() const { return m_namePrefix; }
    const String& type() const { return m_type; }
    bool loaded() const { return m_module != nullptr; }
    // Whether the device name begins with this plug-in's prefix (case-sensitive).
    bool ownsName(const char* deviceName) const;

private:
    iScsiServer* m_server;
    String m_modulePath;
    String m_namePrefix;
    String m_type;
    void* m_module = nullptr;
    SSC_PORT_INIT m_init = nullptr;
    SSC_PORT_DONE m_done = nullptr;
    SSC_PORT_ENUMERATE_DEVICES m_enumerateDevices = nullptr;
    SSC_PORT_GET_DEVICE_INFO m_getDeviceInfo = nullptr;
    SSC_PORT_CREATE m_create = nullptr;
    SSC_PORT_CLOSE m_close = nullptr;
    SSC_PORT_DISPATCH m_dispatch = nullptr;
    SSC_PORT_REGISTER_SESSION m_registerSession = nullptr;
    SSC_PORT_UNREGISTER_SESSION m_unregisterSession = nullptr;
};
