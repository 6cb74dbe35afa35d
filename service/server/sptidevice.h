// A local SCSI device exported through pass-through: every SCSI command of the initiator goes to the
// device node through SG_IO (platform/scsi_io.h) on the process-wide SCSI boundary.
//
// open/close run under the server lock, except discovery's test open of a device not yet listed;
// processCmd runs on the 'exec' thread of each session using the device, without a service lock.
// Invariant: (m_count > 0) == (m_device >= 0).
#pragma once

#include <cstdint>

#include "device.h"

class iScsiSptiDevice : public iScsiDevice {
public:
    // The device path is the name; options are the `add` command's (only timeout and clustered are kept).
    iScsiSptiDevice(iScsiServer* server, const char* path, const List* options);
    ~iScsiSptiDevice() override;

    // The base pairs, then ScsiInquiry, ScsiAdapter/ScsiBus/ScsiTarget/ScsiLun (address known) and
    // BurnerFlags (when not 0).
    void describe(List& result, String& message) override;
    bool open() override;
    void close() override;
    void processCmd(iScsiTask* task) override;
    uint64_t maxCommandLength() const override;
    void registerSession(iScsiSession*) override {}
    void unregisterSession(iScsiSession*) override {}
    // Keeps the timeout (normalised) and clustered options, in the order given; the command time-out is
    // that of the last timeout option, 108000 seconds without one.
    virtual void applySettings();

    // TEST UNIT READY can be passed to the device (whatever its SCSI status).
    bool probe();
    // Sets the recorder capabilities from INQUIRY, MODE SENSE page 0x2A and GET CONFIGURATION.
    void getBurnerFlags();

    uint32_t timeout() const { return m_timeout; }
    uint32_t burnerFlags() const { return m_burnerFlags; }
    uint32_t openCount() const { return m_count; }
    const String& vendor() const { return m_vendor; }
    const String& product() const { return m_product; }
    const String& revision() const { return m_revision; }

    // The peripheral device type name of the low 5 bits of a type.
    static const char* typeName(uint8_t type);
    // CDB length by the operation code's group (0 for groups 3, 6 and 7).
    static uint8_t cdbLength(uint8_t opcode);
    // Discovery: tries every candidate node of the SCSI boundary and adds the usable, allowed ones.
    static void probeDevices(iScsiServer& server);
    // Sets probeDevices as the server's pass-through probe.
    static void installProbe(iScsiServer& server);

private:
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void readLimits();

    int m_device = -1;                  // the node's descriptor on the SCSI boundary
    uint32_t m_count = 0;
    uint32_t m_timeout = 2;             // seconds
    String m_vendor, m_product, m_revision;
    uint32_t m_burnerFlags = 0;
};
