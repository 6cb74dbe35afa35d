// A device that a service exports or has exported, below its connection; its children are the
// initiators that use it.
#pragma once

#include <string>

#include "console/model/treenode.h"

class CControlCommand;
class CServerConnection;

class CDeviceNode : public CNamedNode {
public:
    CDeviceNode() { m_nImage = 26; }
    std::string GetTypeText() const override { return m_strType; }
    std::string GetIdText() const override { return m_strId; }
    std::string GetTargetText() const override { return m_strTarget; }
    // Asks, then removes the device from the service and, when that succeeded, from the tree.
    void OnRemove() override;
    void LoadContextMenu(CNodeMenu& menu) override;
    bool IsCommandEnabled(int commandId) const override;
    void Load(pugi::xml_node element) override;
    void Save(pugi::xml_node parent) override;
    void UpdateImage() override;
    // Replaces the initiator children by the reply's "InitiatorName" values, in reply order.
    void SetInitiators(const CControlCommand& command);

    // The connection above the device; null while it has none.
    CServerConnection* Connection() const;
    // Active: exported (a target) on a connection in state 2, 3 or 4.
    bool IsActive() const;

    std::string m_strId;
    std::string m_strType;
    std::string m_strTarget;
    // A list or add reply of this connection named the device since the connect, so m_strId is the
    // service's current id for it. Ids loaded from the options are not trusted: ids change across
    // service restarts and are shared with CHAP permissions.
    bool m_bConfirmed = false;
};

// The base image of a device type, compared exactly; 25 for any other text.
int GetDeviceTypeImage(const std::string& type);
