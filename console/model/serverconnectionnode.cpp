// The tree side of CServerConnection: its name, image, commands, menu and its "target" element.
#include "console/client/serverconnection.h"
#include "console/core/format.h"
#include "console/core/log.h"
#include "console/model/commandids.h"
#include "console/model/devicenode.h"
#include "console/model/modelframe.h"
#include "console/model/nodemenu.h"
#include "console/options/optionsdocument.h"

namespace {

// The port of a "target" element: decimal digits after an optional sign, accepted from 1 to 65534
// (the control port is the port + 1); 0 for anything else.
int ParseStoredPort(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 65534) return 0;
    }
    if (negative || value < 1) return 0;
    return static_cast<int>(value);
}

}  // namespace

std::string CServerConnection::GetName() const { return Format("%s:%d", m_strHost.c_str(), m_nPort); }

void CServerConnection::OnAdd() {
    CONSOLE_LOG(2, kLogGui, "Starting 'Add device' wizard...");
    if (CModelFrame* frame = ModelFrame()) frame->RunAddDeviceWizard(*this);
}

void CServerConnection::OnRemove() {
    CModelFrame* frame = ModelFrame();
    if (frame == nullptr || m_pParent == nullptr) return;
    if (frame->AskQuestion(ModelString(300), kMsgOkCancel | kMsgIconQuestion) != kMsgResultOk) return;
    CONSOLE_LOG(1, kLogDoc, "Removing connection '%s'...", GetName().c_str());
    CTreeNode* parent = m_pParent;
    if (!parent->HasChild(this)) return;
    NotifyRemoved(this);
    parent->RemoveChild(this);
}

void CServerConnection::LoadContextMenu(CNodeMenu& menu) { menu.LoadMenuResource(131); }

bool CServerConnection::IsCommandEnabled(int commandId) const {
    int state = State();
    switch (commandId) {
    case ID_CONNECTION_REMOVE:
    case ID_VIEW_REFRESH:
    case ID_NODE_REMOVE:
    case ID_NODE_PROPERTIES:
        return true;
    case ID_CONNECTION_CONNECT:
        return state == stateClosed;
    case ID_CONNECTION_DISCONNECT:
        return state == stateConnecting || state == stateReady || state == stateBusy;
    case ID_DEVICE_ADD:
    case ID_NODE_ADD:
    case ID_CONNECTION_VIEWLOG:
        return state == stateReady || state == stateBusy;
    default:
        return false;
    }
}

void CServerConnection::Load(pugi::xml_node element) {
    m_strHost = RequireXmlAttribute(element, "host");
    std::string portText = RequireXmlAttribute(element, "port");
    int port = ParseStoredPort(portText);
    if (port == 0) {
        CONSOLE_LOG(0, kLogDoc, "Connection to '%s' dropped: port '%s' is not 1 to 65534.", m_strHost.c_str(),
                    portText.c_str());
        ThrowComError(kErrorFail, "The port is out of range.");
    }
    m_nPort = port;
    m_bAnonymous = RequireXmlAttribute(element, "anonymous") == "true";
    m_strUserName = RequireXmlAttribute(element, "username");
    m_strPassword.clear();
    Announce();
    CONSOLE_LOG(1, kLogDoc, "Loaded connection '%s'.", GetName().c_str());
    for (pugi::xml_node child = element.child("device"); child; child = child.next_sibling("device"))
        LoadChild(CCountedRef<CTreeNode>(new CDeviceNode), child);
}

void CServerConnection::Save(pugi::xml_node parent) {
    pugi::xml_node element = AppendChildElement(parent, "target");
    SetXmlAttribute(element, "host", m_strHost);
    SetXmlAttribute(element, "port", Format("%d", m_nPort));
    SetXmlAttribute(element, "anonymous", XmlBool(m_bAnonymous));
    SetXmlAttribute(element, "username", m_strUserName);
    SaveChildren(element);
}

void CServerConnection::UpdateImage() {
    int state = State();
    SetImage(state == stateReady || state == stateBusy || state == stateClosing ? 9 : 10);
    CTreeNode::UpdateImage();
}

void CServerConnection::Refresh() {
    int state = State();
    if (state == stateReady || state == stateBusy) List(0);
}

void CServerConnection::OnProperties() {
    if (CModelFrame* frame = ModelFrame()) frame->RunConnectionProperties(*this);
}

bool CServerConnection::SetAddress(const std::string& host, int port) {
    if (State() != stateClosed || port < 1 || port > 65534) return false;
    m_strHost = host;
    m_nPort = port;
    NotifyChanged(this);
    return true;
}

CDeviceNode* CServerConnection::FindDevice(const std::string& name) const {
    for (const auto& child : m_children) {
        auto* device = static_cast<CDeviceNode*>(child.Get());
        if (device->m_strName == name) return device;
    }
    return nullptr;
}
