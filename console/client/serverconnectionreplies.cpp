// CServerConnection's replies and user operations: log-on, list and add replies into device nodes,
// statistics into initiators, the service log into a file, connect, disconnect, view log.
#include "console/client/serverconnection.h"
#include "console/core/error.h"
#include "console/core/log.h"
#include "console/model/devicenode.h"
#include "console/model/modelframe.h"

void CServerConnection::PostError(unsigned stringId, long flags, const std::string& inner) {
    CModelFrame* frame = ModelFrame();
    if (frame == nullptr) return;
    frame->PostErrorNotice(CErrorPtr(new CMsgError(ModelString(stringId), new CMsgError(inner))), flags);
}

void CServerConnection::DispatchReply(const CCountedRef<CControlCommand>& command) {
    // The state is not touched here: only the completion of the command in flight moves it.
    if (command->m_nKind == kindBanner) {
        CONSOLE_LOG(1, kLogProtocol, "'%s' >>> banner", GetName().c_str());
    } else if (command->m_nKind != kindConnect && command->m_nKind != kindClose) {
        CONSOLE_LOG(1, kLogProtocol, "'%s' >>> %s reply '%d %s'", GetName().c_str(),
                    ControlCommandWord(command->m_nKind), command->m_nReplyCode, command->m_strReplyText.c_str());
    }
    switch (command->m_nKind) {
    case kindLogin: OnLoginReply(*command); break;
    case kindList: OnListReply(*command); break;
    case kindAdd: OnAddReply(*command); break;
    case kindStatistics: OnStatisticsReply(*command); break;
    default: break;
    }
    PumpCommands();
}

void CServerConnection::OnLoginReply(const CControlCommand& command) {
    if (command.m_nReplyCode == 200) {
        m_bLoggedOn = true;
        List(0);
        return;
    }
    PostError(209, kMsgIconError, command.ReadBody());
    Logoff(false);
}

void CServerConnection::OnListReply(const CControlCommand& command) {
    if (command.m_nReplyCode == 200) {
        ParseDeviceRecords(command, true);
        return;
    }
    PostError(212, kMsgIconError, command.ReadBody());
    Logoff(false);
}

void CServerConnection::OnAddReply(const CControlCommand& command) {
    if (command.m_nReplyCode == 200) ParseDeviceRecords(command, false);
}

void CServerConnection::OnStatisticsReply(const CControlCommand& command) {
    // A failed reply (the connection closed after the list) keeps the initiators; a device removed
    // from the tree meanwhile is not touched.
    if (command.m_nReplyCode != 200 || !command.m_deviceNode) return;
    if (!HasChild(command.m_deviceNode.Get())) return;
    static_cast<CDeviceNode*>(command.m_deviceNode.Get())->SetInitiators(command);
}

void CServerConnection::ParseDeviceRecords(const CControlCommand& command, bool full) {
    std::vector<CTreeNode*> candidates;
    for (const auto& child : m_children) candidates.push_back(child.Get());
    if (full) m_deviceRecords.clear();
    CDeviceParams record;
    for (const auto& [key, value] : command.m_replyKeys) {
        CDeviceParams::Field field = CDeviceParams::FieldOfKey(key);
        if (field == CDeviceParams::FieldCount) continue;
        if (!record[field].empty()) EmitRecord(record, full, candidates);
        record[field] = value;
    }
    EmitRecord(record, full, candidates);
    if (!full) return;
    for (CTreeNode* node : candidates) {
        if (!HasChild(node)) continue;
        NotifyRemoved(node);
        RemoveChild(node);
    }
    NotifyChanged(this);
}

void CServerConnection::EmitRecord(CDeviceParams& record, bool full, std::vector<CTreeNode*>& candidates) {
    if (record.Empty()) return;
    if (!record[CDeviceParams::DeviceName].empty() && !record[CDeviceParams::DeviceId].empty() &&
        !record[CDeviceParams::TargetName].empty()) {
        if (record[CDeviceParams::DeviceType].empty()) record[CDeviceParams::DeviceType] = ModelString(308);
        CCountedRef<CTreeNode> ref;
        CDeviceNode* device = FindDevice(record[CDeviceParams::DeviceName]);
        if (device != nullptr) {
            std::erase(candidates, static_cast<CTreeNode*>(device));
            ref = ChildRef(device);
            device->m_strType = record[CDeviceParams::DeviceType];
            device->m_strId = record[CDeviceParams::DeviceId];
            device->m_strTarget = record[CDeviceParams::TargetName];
            device->m_bConfirmed = true;
            device->UpdateImage();
            NotifyChanged(device);
        } else {
            device = new CDeviceNode;
            ref.Reset(device);
            device->m_strName = record[CDeviceParams::DeviceName];
            device->m_strType = record[CDeviceParams::DeviceType];
            device->m_strId = record[CDeviceParams::DeviceId];
            device->m_strTarget = record[CDeviceParams::TargetName];
            device->m_bConfirmed = true;
            AppendChild(ref);
            CONSOLE_LOG(1, kLogDoc, "Adding device '%s' ...", device->m_strName.c_str());
            device->UpdateImage();
            device->Announce();
        }
        Statistics(ref, false);
    } else if (full) {
        m_deviceRecords.insert(record);
    }
    record.Clear();
}

void CServerConnection::Connect() {
    CModelFrame* frame = ModelFrame();
    if (frame == nullptr) return;
    if (m_bAnonymous) {
        m_strUserName.clear();
        m_strPassword.clear();
    } else {
        std::string userName = m_strUserName, password;
        if (!frame->AskLogin(*this, userName, password)) return;
        m_strUserName = userName;
        m_strPassword = userName.empty() ? std::string() : password;
    }
    int count = Login(true);
    if (count == 0) {
        PostError(360, kMsgIconError,
                  "The user name or the password holds a character that cannot be sent to the service: both "
                  "kinds of quotation marks, a carriage return or a line feed.");
        return;
    }
    bool cancelled = false;
    std::vector<CCountedRef<CControlCommand>> done = frame->WaitForCommands(*this, count, false, &cancelled);
    for (const auto& command : done) {
        if (!command || command->m_nReplyCode != 200) {
            PostError(360, kMsgIconError, command ? command->ReadBody() : ModelString(208));
            Logoff(false);
            return;
        }
        DispatchReply(command);
    }
}

void CServerConnection::DisconnectCommand() { Logoff(false); }

void CServerConnection::OnViewLog() {
    CModelFrame* frame = ModelFrame();
    if (frame == nullptr) return;
    int count = GetLog(true);
    bool cancelled = false;
    std::vector<CCountedRef<CControlCommand>> done = frame->WaitForCommands(*this, count, true, &cancelled);
    if (cancelled) {
        PostError(345, kMsgIconInformation, std::string());
        return;
    }
    std::string path;
    for (const auto& command : done) {
        if (!command || command->m_nReplyCode != 200) {
            PostError(343, kMsgIconError, command ? command->ReadBody() : ModelString(208));
            return;
        }
        DispatchReply(command);
        if (command->m_nKind == kindGetLog) path = command->m_strLogFileName;
    }
    // The commands (and the log's stream) are released: the file is complete and closed.
    done.clear();
    if (!path.empty()) frame->OpenDocument(path);
}
