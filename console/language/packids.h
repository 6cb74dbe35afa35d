// The toolkit's ids for the console's command ids that it cannot take as they are (see
// packcommandids.def). Menus and toolbars of the language pack carry the toolkit's ids; code that
// binds or sends a command passes its command id through PackCommandId.
#pragma once

// The toolkit id of a command id; ids the table does not name are returned unchanged.
int PackCommandId(int commandId);
// The command id behind a toolkit id (the reverse of PackCommandId); unnamed ids unchanged.
int CommandIdOfPackId(int toolkitId);
