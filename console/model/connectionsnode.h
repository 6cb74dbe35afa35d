// The Connections folder: one CServerConnection child per service the user manages.
#pragma once

#include <string>

#include "console/model/treenode.h"

class CServerConnection;

class CConnectionsNode : public CTreeNode {
public:
    CConnectionsNode() { m_nImage = 8; }
    std::string GetName() const override;
    void OnAdd() override;
    void LoadContextMenu(CNodeMenu& menu) override;
    bool IsCommandEnabled(int commandId) const override;
    // Announces itself, loads one connection per "target" element and adds localhost:3260 when no
    // connection has exactly that host and port.
    void Load(pugi::xml_node element) override;
    void Save(pugi::xml_node parent) override;
    // Whether another connection than except has exactly this host and port.
    bool FindConnection(const std::string& host, int port, const CServerConnection* except) const;
    // A new connection with these settings as the last child, announced.
    CServerConnection* AddConnection(const std::string& host, int port, bool anonymous);
};
