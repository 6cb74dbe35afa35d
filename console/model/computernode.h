// The root of the tree: the local computer, parent of the Connections folder.
#pragma once

#include "console/model/treenode.h"

class CComputerNode : public CNamedNode {
public:
    CComputerNode();
    void LoadContextMenu(CNodeMenu& menu) override;
    // Creates the Connections folder and loads it from element (empty when the options document has
    // no "connections" element).
    void Load(pugi::xml_node element) override;
    void Save(pugi::xml_node parent) override;
};
