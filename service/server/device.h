// The abstract exported device: named, typed, with options; opened and closed with a reference count,
// given SCSI commands, told when sessions start and end. Kinds: iScsiSscDevice (plug-in) and the
// pass-through device.
//
// open/close/registerSession/unregisterSession are called under the server lock (target open and close,
// `add`, `remove`, stop), except device discovery's test open of a device not yet listed. processCmd runs on
// a session's 'exec' thread without a service lock, possibly on several sessions at once.
#pragma once

#include <cstdint>

#include "list.h"
#include "text.h"

class iScsiServer;
class iScsiTarget;
class iScsiSession;
class iScsiTask;

// The next identifier of a device or permission: one counter for both, so that an id names one live
// object of either kind (remove and statistics take it); never 0.
uint32_t nextObjectId();
// Starts the identifiers at 1 again, for runs that must see the same ids each time (fuzzing); only
// while no device or permission lives.
void restartObjectIds();

class iScsiDevice : public ListItem {
public:
    // options: the `add` command's options (copied), or null.
    iScsiDevice(iScsiServer* server, const char* name, const List* options);
    // Unlinks a target that is still linked (the kinds' destructors close and delete it first).
    ~iScsiDevice() override;

    // Appends DeviceName, DeviceId, DeviceType (when set), the target's pairs and the options; appends
    // "[0x%x]: '%s'[ accesible as target '%s']\n" to message.
    virtual void describe(List& result, String& message);
    virtual bool open() = 0;
    virtual void close() = 0;
    // Executes the task's SCSI command; everything is reported through the task.
    virtual void processCmd(iScsiTask* task) = 0;
    virtual void registerSession(iScsiSession* session) = 0;
    virtual void unregisterSession(iScsiSession* session) = 0;

    // Decodes the 8-byte LUN field as received; false for multilevel, extended or flat LUNs above 255.
    static bool decodeLun(const uint8_t lun[8], int& bus, int& target, int& lunNumber);

    iScsiServer* server() const { return m_server; }
    const String& name() const { return m_name; }
    const String& type() const { return m_type; }
    void setType(const char* type) { m_type.assignText(type); }
    List& options() { return m_options; }
    uint32_t id() const { return m_id; }
    uint32_t shareMode() const { return m_shareMode; }
    uint32_t allowedSessions() const { return m_allowedSessions; }
    void setSharing(uint32_t shareMode, uint32_t sessions) { m_shareMode = shareMode; m_allowedSessions = sessions; }
    uint32_t alignmentMask() const { return m_alignmentMask; }
    // The largest MaxBurstLength and FirstBurstLength a login of its target gets.
    uint32_t maxTransferLength() const { return m_maxTransferLength; }
    // The largest Expected Data Transfer Length of one command; the command's buffer is allocated for it
    // before the device runs. A bound against memory exhaustion well above what initiators issue (the
    // burst, not the command, carries the device's maximum transfer length); pass-through devices lower
    // it to their adapter's limit, which SG_IO cannot exceed.
    virtual uint64_t maxCommandLength() const { return kMaxCommandLength; }
    static constexpr uint64_t kMaxCommandLength = uint64_t(32) << 20;
    iScsiTarget* target() const { return m_target; }
    void setTarget(iScsiTarget* target) { m_target = target; }
    // The adapter address (port, path, target, LUN and padding); known only for pass-through devices.
    const uint8_t* scsiAddress() const { return m_scsiAddress; }
    bool scsiAddressKnown() const { return m_scsiAddressKnown; }

protected:
    // For destructors of the kinds: closes and deletes a target that is still linked, while the kind's
    // close() can still run.
    void dropTarget();

    iScsiServer* m_server;
    String m_name;
    String m_type;
    List m_options;                     // of NameValue
    uint32_t m_shareMode = 0;
    uint32_t m_allowedSessions = 1;
    uint32_t m_alignmentMask = 0;
    uint32_t m_maxTransferLength = 262144;
    iScsiTarget* m_target = nullptr;
    uint8_t m_scsiAddress[8] = {};
    bool m_scsiAddressKnown = false;
    uint32_t m_id;                      // unique among live devices
};
