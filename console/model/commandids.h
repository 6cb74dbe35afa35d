// The console's command ids that tree nodes enable (the frame's menus and toolbar carry them).
#pragma once

enum ConsoleCommandId : int {
    ID_CONNECTION_ADD = 32772,
    ID_CONNECTION_REMOVE = 32773,
    ID_CONNECTION_CONNECT = 32775,
    ID_CONNECTION_DISCONNECT = 32776,
    ID_DEVICE_ADD = 32777,
    ID_DEVICE_REMOVE = 32779,
    ID_VIEW_REFRESH = 32781,
    ID_NODE_ADD = 32784,
    ID_NODE_REMOVE = 32785,
    ID_NODE_PROPERTIES = 32791,
    ID_CONNECTION_VIEWLOG = 32796,
};
