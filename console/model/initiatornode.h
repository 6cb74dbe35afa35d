// An initiator that uses a device, below that device.
#pragma once

#include "console/model/treenode.h"

class CInitiatorNode : public CNamedNode {
public:
    explicit CInitiatorNode(std::string name = std::string()) : CNamedNode(std::move(name)) { m_nImage = 10; }
    void Load(pugi::xml_node element) override;
    void Save(pugi::xml_node parent) override;
    void UpdateImage() override;
};
