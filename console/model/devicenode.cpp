#include "console/model/devicenode.h"

#include <map>

#include "console/client/controlcommand.h"
#include "console/client/serverconnection.h"
#include "console/core/log.h"
#include "console/model/commandids.h"
#include "console/model/initiatornode.h"
#include "console/model/modelframe.h"
#include "console/model/nodemenu.h"
#include "console/options/optionsdocument.h"

int GetDeviceTypeImage(const std::string& type) {
    static const std::map<std::string, int> table = {
        {"RAM disk", 19}, {"Image file", 27}, {"Virtual DVD", 11}, {"Disk", 13},  {"Tape", 23},
        {"Printer", 17},  {"Processor", 19},  {"Reserved", 25},    {"WORM", 15},  {"CD/DVD", 11},
        {"Scanner", 21},  {"MO", 15},         {"Changer", 11},     {"Network", 29}, {"Unknown", 25},
        {"Defined by ASC IT8 (Graphic arts pre-press devices)", 25},
    };
    auto it = table.find(type);
    return it != table.end() ? it->second : 25;
}

CServerConnection* CDeviceNode::Connection() const { return static_cast<CServerConnection*>(m_pParent); }

bool CDeviceNode::IsActive() const {
    const CServerConnection* connection = Connection();
    if (connection == nullptr || m_strTarget.empty()) return false;
    int state = connection->State();
    return state == stateReady || state == stateBusy || state == stateClosing;
}

void CDeviceNode::LoadContextMenu(CNodeMenu& menu) { menu.LoadMenuResource(132); }

bool CDeviceNode::IsCommandEnabled(int commandId) const {
    if (commandId == ID_DEVICE_REMOVE || commandId == ID_NODE_REMOVE) {
        // Only an id that a list reply of the logged-on connection confirmed names this device.
        const CServerConnection* connection = Connection();
        if (connection == nullptr || !connection->IsLoggedOn() || !m_bConfirmed || m_strTarget.empty())
            return false;
        int state = connection->State();
        return state == stateReady || state == stateBusy;
    }
    return CTreeNode::IsCommandEnabled(commandId);
}

void CDeviceNode::Load(pugi::xml_node element) {
    m_strName = RequireXmlAttribute(element, "name");
    m_strType = RequireXmlAttribute(element, "type");
    m_strTarget = RequireXmlAttribute(element, "target");
    m_strId = RequireXmlAttribute(element, "id");
    UpdateImage();
    Announce();
    CONSOLE_LOG(1, kLogDoc, "Loaded device '%s'.", m_strName.c_str());
    for (pugi::xml_node child = element.child("initiator"); child; child = child.next_sibling("initiator"))
        LoadChild(CCountedRef<CTreeNode>(new CInitiatorNode), child);
}

void CDeviceNode::Save(pugi::xml_node parent) {
    pugi::xml_node element = AppendChildElement(parent, "device");
    SetXmlAttribute(element, "name", m_strName);
    SetXmlAttribute(element, "type", m_strType);
    SetXmlAttribute(element, "target", m_strTarget);
    SetXmlAttribute(element, "id", m_strId);
    SaveChildren(element);
}

void CDeviceNode::UpdateImage() {
    int base = GetDeviceTypeImage(m_strType);
    SetImage(IsActive() ? base : base + 1);
    CTreeNode::UpdateImage();
}

void CDeviceNode::SetInitiators(const CControlCommand& command) {
    while (!m_children.empty()) {
        CCountedRef<CTreeNode> last = m_children.back();
        NotifyRemoved(last.Get());
        RemoveChild(last.Get());
    }
    for (const auto& [key, value] : command.m_replyKeys) {
        if (key != "InitiatorName") continue;
        CCountedRef<CTreeNode> initiator(new CInitiatorNode(value));
        AppendChild(initiator);
        UpdateImage();
        initiator->Announce();
    }
}

void CDeviceNode::OnRemove() {
    CServerConnection* connection = Connection();
    CModelFrame* frame = ModelFrame();
    if (connection == nullptr || frame == nullptr || !IsCommandEnabled(ID_DEVICE_REMOVE)) return;
    // A list reply that arrives while the question or the wait is open may drop this node from the
    // tree; the operation holds it and acts only while it is still its connection's child.
    CCountedRef<CTreeNode> self = connection->ChildRef(this);
    CCountedRef<CTreeNode> connectionRef =
        connection->m_pParent != nullptr ? connection->m_pParent->ChildRef(connection) : CCountedRef<CTreeNode>();
    if (!self) return;
    if (frame->AskQuestion(ModelString(301), kMsgOkCancel | kMsgIconQuestion) != kMsgResultOk) return;
    if (!connection->HasChild(this) || !IsCommandEnabled(ID_DEVICE_REMOVE)) return;
    CONSOLE_LOG(1, kLogDoc, "Removing device '%s'...", m_strName.c_str());
    int count = connection->RemoveDeviceCommand(m_strId, true);
    if (count == 0) return;  // an id no command line can carry was never sent
    bool cancelled = false;
    std::vector<CCountedRef<CControlCommand>> done = frame->WaitForCommands(*connection, count, false, &cancelled);
    for (const auto& command : done) {
        if (!command) {
            frame->PostErrorNotice(CErrorPtr(new CMsgError(ModelString(342), new CMsgError(ModelString(208)))),
                                   kMsgIconError);
            return;
        }
        if (command->m_nReplyCode != 200) {
            frame->PostErrorNotice(CErrorPtr(new CMsgError(ModelString(342), new CMsgError(command->ReadBody()))),
                                   kMsgIconError);
            return;
        }
        connection->DispatchReply(command);
    }
    if (connection->HasChild(this)) {
        NotifyRemoved(this);
        connection->RemoveChild(this);
    }
    connection->List(0);
}
