#include "console/model/initiatornode.h"

#include "console/core/log.h"
#include "console/model/devicenode.h"
#include "console/options/optionsdocument.h"

void CInitiatorNode::Load(pugi::xml_node element) {
    m_strName = RequireXmlAttribute(element, "name");
    UpdateImage();
    Announce();
    CONSOLE_LOG(1, kLogDoc, "Loaded initiator '%s'.", m_strName.c_str());
}

void CInitiatorNode::Save(pugi::xml_node parent) {
    SetXmlAttribute(AppendChildElement(parent, "initiator"), "name", m_strName);
}

void CInitiatorNode::UpdateImage() {
    auto* device = static_cast<const CDeviceNode*>(m_pParent);
    SetImage(device != nullptr && device->IsActive() ? 9 : 10);
}
