// Loads a built plug-in library with dlopen, as the service does, and binds its SscPort_ exports.
// The program folder comes from VANTRELL_BIN_DIR (set by vantrell_add_test) or the compile definition
// of the same name. Unloading calls SscPort_Done when exported, then dlclose.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ssc_port.h"

class PluginLibrary {
public:
    PluginLibrary() = default;
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;
    ~PluginLibrary() { unload(); }

    static std::string binDir()
    {
        if (const char* dir = std::getenv("VANTRELL_BIN_DIR"); dir != nullptr && dir[0] != '\0')
            return dir;
#ifdef VANTRELL_BIN_DIR
        return VANTRELL_BIN_DIR;
#else
        return ".";
#endif
    }

    // fileName such as "Sundrel.so", looked up in binDir(). Returns false (with error()) when the library
    // does not load or a required export is missing.
    bool load(const std::string& fileName)
    {
        unload();
        m_path = binDir() + "/" + fileName;
        m_module = ::dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_module == nullptr) {
            const char* e = ::dlerror();
            m_error = e != nullptr ? e : "dlopen failed";
            return false;
        }
        bind(Init, "SscPort_Init");
        bind(Done, "SscPort_Done");
        bind(EnumerateDevices, "SscPort_EnumerateDevices");
        bind(GetDeviceInfo, "SscPort_GetDeviceInfo");
        bind(Create, "SscPort_Create");
        bind(Close, "SscPort_Close");
        bind(Dispatch, "SscPort_Dispatch");
        bind(RegisterSession, "SscPort_RegisterSession");
        bind(UnregisterSession, "SscPort_UnregisterSession");
        if (!Init || !EnumerateDevices || !GetDeviceInfo || !Create || !Close || !Dispatch) {
            m_error = "a required SscPort_ export is missing";
            unload();
            return false;
        }
        return true;
    }

    // Calls SscPort_Init with name/value pairs as a counted array.
    NTSTATUS init(const std::vector<std::pair<std::string, std::string>>& options = {})
    {
        std::vector<SSC_PARAMETER> params;
        for (const auto& [n, v] : options)
            params.push_back(SSC_PARAMETER{n.c_str(), v.c_str()});
        return Init(params.data(), static_cast<uint32_t>(params.size()));
    }

    NTSTATUS create(SSC_HANDLE* handle, const char* name,
                    const std::vector<std::pair<std::string, std::string>>& options = {})
    {
        std::vector<SSC_PARAMETER> params;
        for (const auto& [n, v] : options)
            params.push_back(SSC_PARAMETER{n.c_str(), v.c_str()});
        return Create(handle, name, params.data(), static_cast<uint32_t>(params.size()));
    }

    // The device list by the buffer-size protocol; the entries point into the plug-in.
    NTSTATUS enumerate(std::vector<SSC_DEVICE_ENTRY>& entries, uint8_t refresh = 0)
    {
        uint32_t size = 0;
        NTSTATUS status = EnumerateDevices(nullptr, &size, refresh);
        if (status != STATUS_SUCCESS && status != STATUS_BUFFER_TOO_SMALL)
            return status;
        entries.assign(size / sizeof(SSC_DEVICE_ENTRY), SSC_DEVICE_ENTRY{nullptr, nullptr});
        if (entries.empty())
            return status;
        return EnumerateDevices(entries.data(), &size, 0);
    }

    void unload()
    {
        if (m_module != nullptr) {
            if (Done)
                Done();
            ::dlclose(m_module);
            m_module = nullptr;
        }
        Init = nullptr;
        Done = nullptr;
        EnumerateDevices = nullptr;
        GetDeviceInfo = nullptr;
        Create = nullptr;
        Close = nullptr;
        Dispatch = nullptr;
        RegisterSession = nullptr;
        UnregisterSession = nullptr;
    }

    bool loaded() const { return m_module != nullptr; }
    const std::string& error() const { return m_error; }
    const std::string& path() const { return m_path; }

    SSC_PORT_INIT Init = nullptr;
    SSC_PORT_DONE Done = nullptr;
    SSC_PORT_ENUMERATE_DEVICES EnumerateDevices = nullptr;
    SSC_PORT_GET_DEVICE_INFO GetDeviceInfo = nullptr;
    SSC_PORT_CREATE Create = nullptr;
    SSC_PORT_CLOSE Close = nullptr;
    SSC_PORT_DISPATCH Dispatch = nullptr;
    SSC_PORT_REGISTER_SESSION RegisterSession = nullptr;
    SSC_PORT_UNREGISTER_SESSION UnregisterSession = nullptr;

private:
    template <typename F>
    void bind(F& target, const char* name)
    {
        target = reinterpret_cast<F>(::dlsym(m_module, name));
    }

    void* m_module = nullptr;
    std::string m_path;
    std::string m_error;
};

// A request block, its sense buffer and a context as the service builds them for one command.
struct TestRequest {
    SSC_REQUEST_BLOCK block{};
    uint8_t sense[SSC_SENSE_LENGTH] = {};
    SSC_REQUEST_CONTEXT context{};
    std::vector<uint8_t> data;

    // cdb of up to 16 bytes; transferLength bytes of data buffer (filled with fill).
    TestRequest(std::initializer_list<uint8_t> cdb, uint32_t transferLength, uint8_t fill = 0xCC)
        : data(transferLength, fill)
    {
        SscContext_Init(&context);
        block.Length = sizeof(SSC_REQUEST_BLOCK);
        block.SenseLength = SSC_SENSE_LENGTH;
        block.TransferLength = transferLength;
        block.DataBuffer = data.empty() ? nullptr : data.data();
        block.SenseBuffer = sense;
        block.Context = &context;
        size_t i = 0;
        for (uint8_t b : cdb) {
            if (i < sizeof(block.Cdb))
                block.Cdb[i++] = b;
        }
    }
    TestRequest(const TestRequest&) = delete;
    TestRequest& operator=(const TestRequest&) = delete;

    NTSTATUS send(PluginLibrary& library, SSC_HANDLE handle)
    {
        return library.Dispatch(handle, &block, block.DataBuffer, &TestRequest::ignoreCompletion, 1, 2, 3);
    }

    uint8_t senseKey() const { return sense[2] & 0x0F; }
    uint8_t asc() const { return sense[12]; }

    static void ignoreCompletion(SSC_REQUEST_BLOCK*, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {}
};
