// The plug-in host: loading, binding the nine exports, and the calls into a plug-in.
#include "plugin.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

#include "loginpriv.h"
#include "server.h"
#include "session.h"
#include "sscdevice.h"

namespace {

// A counted SSC_PARAMETER array over a list of NameValue, valid while the list lives.
class ParameterArray {
public:
    // The list is circular and its head carries no pair, so a walk ends on returning to the head.
    // A null or empty list leaves a null array and a count of 0. The entries borrow the text of
    // the list's pairs, so the pairs must not change while the array is in use.
    explicit ParameterArray(const List* options)
    {
        if (!options)
            return;
        for (const ListItem* item = options->m_next; item != options; item = item->m_next)
            ++m_count;
        if (m_count == 0)
            return;
        m_items = new SSC_PARAMETER[m_count];
        uint32_t i = 0;
        for (const ListItem* item = options->m_next; item != options; item = item->m_next, ++i) {
            auto* pair = static_cast<const NameValue*>(item);
            m_items[i].Name = pair->m_name.text();
            m_items[i].Value = pair->m_value.text();
        }
    }
    ~ParameterArray() { delete[] m_items; }
    ParameterArray(const ParameterArray&) = delete;
    ParameterArray& operator=(const ParameterArray&) = delete;
    const SSC_PARAMETER* items() const { return m_items; }
    uint32_t count() const { return m_count; }
private:
    SSC_PARAMETER* m_items = nullptr;
    uint32_t m_count = 0;
};

const NameValue* findOption(const List& options, const char* name)
{
    for (const ListItem* item = options.m_next; item != &options; item = item->m_next) {
        auto* pair = static_cast<const NameValue*>(item);
        if (pair->m_name.equalsText(name))
            return pair;
    }
    return nullptr;
}

// The array has no count here: it ends at the entry whose Name is null. A null Value is stored as
// an empty string, so the name is kept.
void appendParameters(List& options, const SSC_PARAMETER* parameters)
{
    if (!parameters)
        return;
    for (const SSC_PARAMETER* p = parameters; p->Name; ++p)
        options.insert(new NameValue(String(p->Name), String(p->Value ? p->Value : "")));
}

// InitiatorName points into the session, so the record must not outlive it. A null session gives a
// zero Isid and Tsih with an empty name rather than a null pointer.
SSC_SESSION_ID sessionRecord(iScsiSession* session)
{
    SSC_SESSION_ID id;
    std::memset(&id, 0, sizeof id);
    id.Size = sizeof id;
    id.Type = SSC_CONTEXT_SESSION_ID;
    if (session) {
        std::memcpy(id.Isid, session->m_isid, sizeof id.Isid);
        id.Tsih = session->m_tsih;
        id.InitiatorName = session->m_initiatorName.text();
    } else {
        id.InitiatorName = "";
    }
    return id;
}

} // namespace

iScsiPlugin::iScsiPlugin(iScsiServer* server, const char* namePrefix) : m_server(server), m_namePrefix(namePrefix)
{
    LOGIN_ASSERT_TEXT(m_server != 0, "m_server != 0");
}

iScsiPlugin::~iScsiPlugin()
{
    if (m_module) {
        // The exit function lives in the library, so it has to run before dlclose unmaps its code.
        if (m_done)
            m_done();
        dlclose(m_module);
        m_module = nullptr;
    }
}

// Compares only the prefix length, so the rest of the name is free and an empty prefix matches
// every non-null name. scanDevices relies on this to tell its own devices from those of other
// plug-ins.
bool iScsiPlugin::ownsName(const char* deviceName) const
{
    size_t n = size_t(m_namePrefix.length());
    return deviceName && std::strncmp(deviceName, m_namePrefix.text(), n) == 0;
}

// Returns 0 on success, one of the PLUGIN_ERROR codes when the library cannot be found, loaded or
// bound, and otherwise whatever the plug-in's init function returned.
uint32_t iScsiPlugin::load(const List& options)
{
    LOGIN_ASSERT_TEXT(m_module == 0, "m_module == 0");
    if (m_module)
        return 0;
    // A private copy lets the default log level be added without changing the caller's list.
    List all;
    for (const ListItem* item = options.m_next; item != &options; item = item->m_next) {
        auto* pair = static_cast<const NameValue*>(item);
        all.insert(new NameValue(pair->m_name, pair->m_value));
    }
    // A level given in the options wins; the server's own level is only the fallback.
    if (!findOption(all, "loglevel")) {
        char level[16];
        std::snprintf(level, sizeof level, "%d", m_server->settings().logLevel);
        all.insert(new NameValue(String("loglevel"), String(level)));
    }
    if (const NameValue* module = findOption(all, "module"))
        m_modulePath = module->m_value;
    if (const NameValue* type = findOption(all, "type"))
        m_type = type->m_value;

    // A bare file name is looked up in the program folder, never on the library search path.
    String path = m_modulePath;
    if (!std::strchr(m_modulePath.text(), '/')) {
        const String& folder = m_server->settings().programFolder;
        path = folder;
        if (folder.length() > 0 && folder.text()[folder.length() - 1] != '/')
            path.append(String("/"));
        path.append(m_modulePath);
    }
    struct stat st;
    // The length test is needed because an empty module name would leave the program folder itself
    // as the path, and stat succeeds on a folder. Testing before dlopen also separates a missing
    // file from one that exists but does not load.
    if (m_modulePath.length() == 0 || ::stat(path.text(), &st) != 0)
        return PLUGIN_ERROR_FILE_NOT_FOUND;
    // RTLD_NOW makes unresolved functions fail here instead of at a later call. RTLD_LOCAL keeps
    // the symbols private, so several plug-ins can export the same SscPort names.
    m_module = dlopen(path.text(), RTLD_NOW | RTLD_LOCAL);
    if (!m_module) {
        // dlerror clears the message as it returns it, so it is read once and kept.
        const char* why = dlerror();
        loginLog(LCH_SERVER, LLEVEL_ALWAYS, "Cannot load '%s': %s.", path.text(), why ? why : "unknown error");
        return PLUGIN_ERROR_MOD_NOT_FOUND;
    }
    m_init = reinterpret_cast<SSC_PORT_INIT>(dlsym(m_module, "SscPort_Init"));
    m_done = reinterpret_cast<SSC_PORT_DONE>(dlsym(m_module, "SscPort_Done"));
    m_enumerateDevices = reinterpret_cast<SSC_PORT_ENUMERATE_DEVICES>(dlsym(m_module, "SscPort_EnumerateDevices"));
    m_getDeviceInfo = reinterpret_cast<SSC_PORT_GET_DEVICE_INFO>(dlsym(m_module, "SscPort_GetDeviceInfo"));
    m_create = reinterpret_cast<SSC_PORT_CREATE>(dlsym(m_module, "SscPort_Create"));
    m_close = reinterpret_cast<SSC_PORT_CLOSE>(dlsym(m_module, "SscPort_Close"));
    m_dispatch = reinterpret_cast<SSC_PORT_DISPATCH>(dlsym(m_module, "SscPort_Dispatch"));
    m_registerSession = reinterpret_cast<SSC_PORT_REGISTER_SESSION>(dlsym(m_module, "SscPort_RegisterSession"));
    m_unregisterSession = reinterpret_cast<SSC_PORT_UNREGISTER_SESSION>(dlsym(m_module, "SscPort_UnregisterSession"));
    // SscPort_Done and the two session functions are left out because they are optional: the
    // destructor and the session calls test those pointers before use.
    if (!m_init || !m_enumerateDevices || !m_getDeviceInfo || !m_create || !m_close || !m_dispatch)
        return PLUGIN_ERROR_PROC_NOT_FOUND;
    // The array is freed when load returns, so the plug-in may use it only during the init call.
    ParameterArray array(&all);
    return uint32_t(m_init(array.items(), array.count()));
}

NtStatus iScsiPlugin::createDevice(SscDeviceHandle* handle, const char* deviceName, const List* options)
{
    if (!m_create)
        return STATUS_NOT_IMPLEMENTED;
    ParameterArray array(options);
    return m_create(handle, deviceName, array.items(), array.count());
}

// Asks twice: the first call, without a buffer, obtains the size in bytes, and the second fills
// the buffer. When the size is 0 the result is success with name and options untouched.
NtStatus iScsiPlugin::getDeviceInfo(SscDeviceHandle handle, String& name, List& options)
{
    if (!m_getDeviceInfo)
        return STATUS_NOT_IMPLEMENTED;
    uint32_t size = 0;
    NtStatus status = m_getDeviceInfo(handle, nullptr, &size);
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_TOO_SMALL) {
        loginLog(LCH_SERVER, LLEVEL_ALWAYS, "Cannot obtain device information (0x%08x).", unsigned(status));
        return status;
    }
    if (size == 0)
        return STATUS_SUCCESS;
    if (size < sizeof(SSC_DEVICE_ENTRY))
        return STATUS_INVALID_PARAMETER;
    // Rounds up to whole entries, which also aligns the buffer for the structure. If an entry took
    // 16 bytes, a size of 40 would allocate 3 entries, or 48 bytes.
    auto* buffer = new SSC_DEVICE_ENTRY[(size + sizeof(SSC_DEVICE_ENTRY) - 1) / sizeof(SSC_DEVICE_ENTRY)];
    status = m_getDeviceInfo(handle, buffer, &size);
    if (status == STATUS_SUCCESS) {
        // Name and parameters are taken over before the buffer is freed, since their text may lie
        // inside it.
        name.assignText(buffer[0].DeviceName ? buffer[0].DeviceName : "");
        appendParameters(options, buffer[0].Parameters);
    }
    delete[] buffer;
    return status;
}

NtStatus iScsiPlugin::closeDevice(SscDeviceHandle handle)
{
    return m_close ? m_close(handle) : STATUS_NOT_IMPLEMENTED;
}

NtStatus iScsiPlugin::dispatch(SscDeviceHandle handle, SSC_REQUEST_BLOCK* request, void* data,
                               SSC_COMPLETION_ROUTINE completion, uintptr_t context1, uintptr_t context2,
                               uintptr_t context3)
{
    if (!m_dispatch)
        return STATUS_NOT_IMPLEMENTED;
    return m_dispatch(handle, request, data, completion, context1, context2, context3);
}

NtStatus iScsiPlugin::registerSession(SscDeviceHandle handle, iScsiSession* session)
{
    if (!m_registerSession)
        return STATUS_NOT_IMPLEMENTED;
    // The record is on the stack, so its address is good only until the plug-in returns.
    SSC_SESSION_ID id = sessionRecord(session);
    return m_registerSession(handle, &id);
}

NtStatus iScsiPlugin::unregisterSession(SscDeviceHandle handle, iScsiSession* session)
{
    if (!m_unregisterSession)
        return STATUS_NOT_IMPLEMENTED;
    SSC_SESSION_ID id = sessionRecord(session);
    return m_unregisterSession(handle, &id);
}

NtStatus iScsiPlugin::scanDevices(bool refresh)
{
    if (!m_enumerateDevices)
        return STATUS_NOT_IMPLEMENTED;
    uint32_t size = 0;
    NtStatus status = m_enumerateDevices(nullptr, &size, refresh ? 1 : 0);
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_TOO_SMALL) {
        loginLog(LCH_SERVER, LLEVEL_ALWAYS, "Cannot retreive list of devices (0x%08x).", unsigned(status));
        return status;
    }
    if (size == 0)
        return STATUS_SUCCESS;
    const size_t entries = (size + sizeof(SSC_DEVICE_ENTRY) - 1) / sizeof(SSC_DEVICE_ENTRY);
    auto* buffer = new SSC_DEVICE_ENTRY[entries + 1];
    std::memset(static_cast<void*>(buffer), 0, (entries + 1) * sizeof(SSC_DEVICE_ENTRY));
    status = m_enumerateDevices(buffer, &size, 0);
    if (status != STATUS_SUCCESS) {
        delete[] buffer;
        return status;
    }

    // Devices of this plug-in that the server lists now; whatever is left afterwards has vanished.
    size_t collectedCount = 0;
    iScsiDevice** collected = nullptr;
    {
        LockGuard guard(m_server->lock());
        List& devices = m_server->devices();
        for (ListItem* item = devices.m_next; item != &devices; item = item->m_next)
            if (ownsName(static_cast<iScsiDevice*>(item)->name().text()))
                ++collectedCount;
        collected = new iScsiDevice*[collectedCount + 1];
        size_t i = 0;
        for (ListItem* item = devices.m_next; item != &devices; item = item->m_next)
            if (ownsName(static_cast<iScsiDevice*>(item)->name().text()))
                collected[i++] = static_cast<iScsiDevice*>(item);
    }

    for (size_t e = 0; e < entries && buffer[e].DeviceName; ++e) {
        const char* name = buffer[e].DeviceName;
        bool present = false;
        for (size_t i = 0; i < collectedCount; ++i) {
            if (collected[i] && collected[i]->name().equalsText(name)) {
                collected[i] = nullptr;
                present = true;
                break;
            }
        }
        if (present)
            continue;
        List options;
        appendParameters(options, buffer[e].Parameters);
        auto* device = new iScsiSscDevice(m_server, this, name, &options);
        // A failed open may free the plug-in's entry that name points into: log the device's own copy.
        if (!device->open()) {
            loginLog(LCH_SERVER, LLEVEL_ALWAYS, "Test for device '%s' failed.", device->name().text());
            delete device;
            continue;
        }
        bool allowed = m_server->isDeviceAllowed(device);
        device->close();
        if (!allowed) {
            loginLog(LCH_SERVER, LLEVEL_ALWAYS, "*ERROR* the device '%s' is not allowed by the server.",
                     device->name().text());
            delete device;
            continue;
        }
        // Another path (`add`) may have listed the name meanwhile: check again where it is inserted.
        LockGuard guard(m_server->lock());
        if (m_server->findDevice(device->name().text())) {
            delete device;
            continue;
        }
        loginLog(LCH_SERVER, 0, "A new device '%s' found.", device->name().text());
        m_server->addDevice(device);
    }

    {
        LockGuard guard(m_server->lock());
        for (size_t i = 0; i < collectedCount; ++i) {
            if (!collected[i])
                continue;
            loginLog(LCH_SERVER, 0, "Device '%s' is removed.", collected[i]->name().text());
            m_server->retireDevice(collected[i]);
        }
    }
    delete[] collected;
    delete[] buffer;
    return STATUS_SUCCESS;
}
