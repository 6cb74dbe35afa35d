// A device served by a plug-in library. The plug-in device is created on the first open and closed when
// the open count returns to 0. Invariant: (m_count > 0) == (m_device != 0).
#pragma once

#include <cstdint>

#include "device.h"
#include "plugin.h"

class iScsiSscDevice : public iScsiDevice {
public:
    // The type is copied from the plug-in's type.
    iScsiSscDevice(iScsiServer* server, iScsiPlugin* plugin, const char* name, const List* options);
    // Closes once; a device destroyed with a higher open count still closes the plug-in device.
    ~iScsiSscDevice() override;

    bool open() override;
    void close() override;
    // Builds the request block and context, dispatches synchronously, copies status and sense, and sets
    // the read length to what the plug-in delivered, clamped to the buffer.
    void processCmd(iScsiTask* task) override;
    void registerSession(iScsiSession* session) override;
    void unregisterSession(iScsiSession* session) override;

    iScsiPlugin* plugin() const { return m_plugin; }
    SscDeviceHandle handle() const { return m_device; }
    uint32_t openCount() const { return m_count; }

private:
    iScsiPlugin* m_plugin;
    SscDeviceHandle m_device{};
    uint32_t m_count = 0;
};
