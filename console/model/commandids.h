// The console's node command ids: what tree nodes enable and the frame routes to them (its menus and
// toolbar carry them; ids above 32767 pass through PackCommandId at the toolkit boundary).
#pragma once

constexpr int ID_CONNECTION_ADD = 32772;
constexpr int ID_CONNECTION_REMOVE = 32773;
constexpr int ID_CONNECTION_CONNECT = 32775;
constexpr int ID_CONNECTION_DISCONNECT = 32776;
constexpr int ID_DEVICE_ADD = 32777;
constexpr int ID_DEVICE_REMOVE = 32779;
constexpr int ID_VIEW_REFRESH = 32781;
constexpr int ID_NODE_ADD = 32784;
constexpr int ID_NODE_REMOVE = 32785;
constexpr int ID_NODE_PROPERTIES = 32791;
constexpr int ID_CONNECTION_VIEWLOG = 32796;
