// One exported device under one iSCSI target name, presented as LUN 0. Held by its device only: the
// server reaches targets through its device list. Admission, release, open and close run under the
// server lock, which guards the session count; the target holds no lock of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "list.h"
#include "text.h"

class iScsiServer;
class iScsiDevice;
class iScsiSession;

class iScsiTarget : public ListItem {
public:
    // nameTemplate: the `add` command's target name, or the server's DefTargetName setting when null.
    iScsiTarget(iScsiServer* server, const char* nameTemplate);
    ~iScsiTarget() override;

    // Links the device, derives SymId and the final name, opens the device, asks the permission test and
    // reads the sharing options into the session limit. On false the two are unlinked again.
    bool open(iScsiDevice* device);
    // One more session: raises the count (also when refused); true while the limit is not exceeded.
    // The session is remembered so that only a session that went through admit() is released.
    bool admit(iScsiSession* session);
    // Whether the session went through admit() and has not been released.
    bool holds(const iScsiSession* session) const;
    // A session of this target ended (also one whose admission was refused): the device's session-end
    // operation, then count(-1). A session that never reached admission (its login ended before
    // authentication) changes nothing.
    void releaseSession(iScsiSession* session);
    void count(int32_t delta);
    // Closes the device and unlinks both; returns the device it had.
    iScsiDevice* close();
    // Appends TargetName when the name is not empty.
    void describe(List& result);

    // SymId and the target name from the device's type and name and the template.
    void makeSymId();
    // Expands $(host) and $(symid) in a template (at most 511 characters).
    String expandName(const char* nameTemplate) const;

    iScsiServer* server() const { return m_server; }
    iScsiDevice* device() const { return m_device; }
    const String& name() const { return m_name; }
    const String& symId() const { return m_symId; }
    int32_t sessionCount() const { return m_sessionCount; }
    int32_t sessionLimit() const { return m_sessionLimit; }

private:
    iScsiServer* m_server;
    String m_symId;
    String m_name;
    iScsiDevice* m_device = nullptr;
    int32_t m_sessionCount = 0;
    int32_t m_sessionLimit = 1;
    std::vector<const iScsiSession*> m_admitted;    // under the server lock
};
