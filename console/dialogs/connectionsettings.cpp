#include "console/dialogs/connectionsettings.h"

#include "console/client/serverconnection.h"
#include "console/core/error.h"
#include "console/dialogs/addconnectiondlg.h"
#include "console/dialogs/connectionlogindlg.h"
#include "console/language/languagepack.h"
#include "console/model/connectionsnode.h"

namespace {

constexpr unsigned kIdsConnectionProperties = 207;
constexpr unsigned kIdsConnectionExists = 210;

void ReportMessage(const std::string& text)
{
    CMsgError error(text);
    ReportError(error, kErrorIcon);
}

void ReportDuplicate(const std::string& host)
{
    ReportMessage(SubstituteName(LoadPackString(kIdsConnectionExists), host));
}

// A handler at the boundary of a user action shows the error and deletes it.
template <class Action>
void RunGuarded(Action action)
{
    try {
        action();
    } catch (CError* e) {
        CErrorPtr error(e);
        ReportError(*error, kErrorIcon);
    }
}

}  // namespace

std::string SubstituteName(const std::string& text, const std::string& name)
{
    std::string result;
    bool substituted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') {
                result += '%';
                ++i;
                continue;
            }
            if (text[i + 1] == 's' && !substituted) {
                result += name;
                substituted = true;
                ++i;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

bool AskConnectionLogin(wxWindow* parent, std::string& userName, std::string& password)
{
    bool ok = false;
    RunGuarded([&] {
        CConnectionLoginDlg dialog(parent);
        dialog.m_strLogin = userName;
        if (dialog.ShowModal() != wxID_OK)
            return;
        userName = dialog.m_strLogin;
        password = dialog.m_strPassword;
        ok = true;
    });
    return ok;
}

bool AddConnectionSettings(CConnectionsNode& folder, const std::string& host, int port, bool anonymous)
{
    if (folder.FindConnection(host, port, nullptr)) {
        ReportDuplicate(host);
        return false;
    }
    folder.AddConnection(host, port, anonymous);
    return true;
}

bool ChangeConnectionSettings(CServerConnection& connection, const std::string& host, int port, bool anonymous)
{
    auto* folder = dynamic_cast<CConnectionsNode*>(connection.m_pParent);
    if (folder != nullptr && folder->FindConnection(host, port, &connection)) {
        ReportDuplicate(host);
        return false;
    }
    bool addressChanges = host != connection.m_strHost || port != connection.m_nPort;
    if (addressChanges) {
        // An open connection still talks to its old address: the new one would only show in the tree.
        if (connection.State() != stateClosed) {
            ReportMessage("The host and port of a connection can be changed only while it is disconnected. "
                          "Disconnect it first.");
            return false;
        }
        bool previous = connection.m_bAnonymous;
        connection.m_bAnonymous = anonymous;
        if (!connection.SetAddress(host, port)) {
            connection.m_bAnonymous = previous;
            return false;
        }
        return true;
    }
    connection.m_bAnonymous = anonymous;
    connection.NotifyChanged(&connection);
    return true;
}

void RunAddConnection(wxWindow* parent, COptionsDocument& options, CConnectionsNode& folder)
{
    RunGuarded([&] {
        CAddConnectionDlg dialog(parent, options);
        if (dialog.ShowModal() != wxID_OK)
            return;
        AddConnectionSettings(folder, dialog.m_strHost, static_cast<int>(dialog.m_nPort), dialog.m_bAnonymous);
    });
}

void RunConnectionProperties(wxWindow* parent, COptionsDocument& options, CServerConnection& connection)
{
    RunGuarded([&] {
        CAddConnectionDlg dialog(parent, options);
        dialog.m_strCaption = LoadPackString(kIdsConnectionProperties);
        dialog.m_strHost = connection.m_strHost;
        dialog.m_nPort = static_cast<unsigned>(connection.m_nPort);
        dialog.m_bAnonymous = connection.m_bAnonymous;
        if (dialog.ShowModal() != wxID_OK)
            return;
        ChangeConnectionSettings(connection, dialog.m_strHost, static_cast<int>(dialog.m_nPort),
                                 dialog.m_bAnonymous);
    });
}
