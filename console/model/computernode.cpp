#include "console/model/computernode.h"

#include <unistd.h>

#include <climits>

#include "console/model/connectionsnode.h"
#include "console/model/nodemenu.h"

namespace {

std::string LocalComputerName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

}  // namespace

CComputerNode::CComputerNode() : CNamedNode(LocalComputerName()) { m_nImage = 31; }

void CComputerNode::LoadContextMenu(CNodeMenu& menu) { menu.LoadMenuResource(184); }

void CComputerNode::Load(pugi::xml_node element) { LoadChild(CCountedRef<CTreeNode>(new CConnectionsNode), element); }

void CComputerNode::Save(pugi::xml_node parent) {
    if (!m_children.empty()) m_children.front()->Save(parent);
}
