// What the tree model and the control client need from the console's frame, without any window:
// texts of the language pack, messages, the login dialog, the wait dialogs and opening a file. The
// program installs its frame; tests install a double. Called on the user-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "console/core/countedref.h"
#include "console/core/error.h"

class CServerConnection;
class CControlCommand;
class CConnectionsNode;

// Message-box flags the model passes (the frame maps them to its toolkit).
constexpr long kMsgIconError = 0x10;
constexpr long kMsgIconQuestion = 0x20;
constexpr long kMsgIconInformation = 0x40;
constexpr long kMsgOkCancel = 0x1;
constexpr long kMsgYesNo = 0x4;
constexpr int kMsgResultOk = 1;
constexpr int kMsgResultYes = 6;

class CModelFrame {
public:
    virtual ~CModelFrame() = default;
    // String id of the current language pack; empty when it has none.
    virtual std::string LoadString(unsigned id) = 0;
    // An error notice of a control connection; the frame shows it later and owns the error.
    virtual void PostErrorNotice(CErrorPtr error, long flags) = 0;
    // A question box; returns the button pressed (kMsgResultOk, kMsgResultYes, or anything else).
    virtual int AskQuestion(const std::string& text, long flags) = 0;
    // The login dialog: true with OK and the user name and password typed (name is prefilled).
    virtual bool AskLogin(CServerConnection& connection, std::string& userName, std::string& password) = 0;
    // A wait dialog for count waited commands queued on connection (followLast: the log's progress
    // of the last queued command). Returns the commands taken, in completion order (an entry is empty
    // when its wait failed); *cancelled tells whether the user confirmed a cancel.
    virtual std::vector<CCountedRef<CControlCommand>> WaitForCommands(CServerConnection& connection, int count,
                                                                      bool followLast, bool* cancelled) = 0;
    // Opens a file with the desktop's handler.
    virtual void OpenDocument(const std::string& path) = 0;
    // The options sheet, the add-device wizard, the add-connection and connection-properties dialogs
    // (later parts of the console).
    virtual void ShowOptions() = 0;
    virtual void RunAddDeviceWizard(CServerConnection& connection) = 0;
    virtual void RunAddConnection(CConnectionsNode& folder) = 0;
    virtual void RunConnectionProperties(CServerConnection& connection) = 0;
};

void SetModelFrame(CModelFrame* frame);
CModelFrame* ModelFrame();
// The pack's string id through the frame; empty without a frame.
std::string ModelString(unsigned id);
