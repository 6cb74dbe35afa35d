// The frame's side of the Connections folder: adding a connection, its properties and the log-on
// question, through the connection dialogs. The frame calls these from its CModelFrame operations;
// each runs its dialog modal over parent on the user-interface thread.
#pragma once

#include <string>

class wxWindow;
class COptionsDocument;
class CConnectionsNode;
class CServerConnection;

// The log-on dialog prefilled with userName; true with OK and the values typed.
bool AskConnectionLogin(wxWindow* parent, std::string& userName, std::string& password);
// The connection dialog; with OK a new connection joins the folder unless one has that host and port.
void RunAddConnection(wxWindow* parent, COptionsDocument& options, CConnectionsNode& folder);
// The connection dialog on a connection's settings (caption: string 207).
void RunConnectionProperties(wxWindow* parent, COptionsDocument& options, CServerConnection& connection);

// What the dialogs' OK leads to, without a window. Each reports a refusal to the user and returns
// false; nothing is changed then.
bool AddConnectionSettings(CConnectionsNode& folder, const std::string& host, int port, bool anonymous);
// The address changes only while the connection is closed; the anonymous flag at any time.
bool ChangeConnectionSettings(CServerConnection& connection, const std::string& host, int port, bool anonymous);

// text with its first "%s" replaced by name and "%%" read as "%"; any other conversion stays as it is
// written, so a pack text is never a format.
std::string SubstituteName(const std::string& text, const std::string& name);
