#include "console/model/connectionsnode.h"

#include "console/client/serverconnection.h"
#include "console/core/log.h"
#include "console/model/commandids.h"
#include "console/model/modelframe.h"
#include "console/model/nodemenu.h"
#include "console/options/optionsdocument.h"

std::string CConnectionsNode::GetName() const { return ModelString(206); }

void CConnectionsNode::OnAdd() {
    if (CModelFrame* frame = ModelFrame()) frame->RunAddConnection(*this);
}

void CConnectionsNode::LoadContextMenu(CNodeMenu& menu) { menu.LoadMenuResource(130); }

bool CConnectionsNode::IsCommandEnabled(int commandId) const {
    return commandId == ID_CONNECTION_ADD || commandId == ID_VIEW_REFRESH || commandId == ID_NODE_ADD ||
           commandId == ID_NODE_PROPERTIES;
}

void CConnectionsNode::Load(pugi::xml_node element) {
    Announce();
    if (element) {
        for (pugi::xml_node target = element.child("target"); target; target = target.next_sibling("target"))
            LoadChild(CCountedRef<CTreeNode>(new CServerConnection), target);
    }
    if (!FindConnection("localhost", 3260, nullptr)) AddConnection("localhost", 3260, false);
}

void CConnectionsNode::Save(pugi::xml_node parent) {
    pugi::xml_node connections = GetOrCreateElement(parent, "connections");
    RemoveAllChildren(connections);
    RemoveAllAttributes(connections);
    SaveChildren(connections);
}

bool CConnectionsNode::FindConnection(const std::string& host, int port, const CServerConnection* except) const {
    for (const auto& child : m_children) {
        auto* connection = static_cast<const CServerConnection*>(child.Get());
        if (connection != except && connection->m_strHost == host && connection->m_nPort == port) return true;
    }
    return false;
}

CServerConnection* CConnectionsNode::AddConnection(const std::string& host, int port, bool anonymous) {
    auto* connection = new CServerConnection;
    CCountedRef<CTreeNode> ref(connection);
    connection->m_strHost = host;
    connection->m_nPort = port;
    connection->m_bAnonymous = anonymous;
    CONSOLE_LOG(1, kLogDoc, "Adding connection '%s' ...", connection->GetName().c_str());
    AppendChild(ref);
    connection->Announce();
    return connection;
}
